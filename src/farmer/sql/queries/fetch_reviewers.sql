SELECT COALESCE(a.name, ''), COALESCE(a.email, '')
FROM (
  SELECT author_id, min(created_at) AS first_at, min(id) AS first_id
  FROM comment
  WHERE repo = $1 AND num = $2 AND author_id IS NOT NULL
  GROUP BY author_id
) f
LEFT JOIN account a ON a.id = f.author_id
ORDER BY f.first_at, f.first_id
