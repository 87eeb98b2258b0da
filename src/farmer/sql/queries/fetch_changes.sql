-- An empty repo or status matches every value.
SELECT c.repo, c.num, c.title, c.branch, c.head, c.status,
       COALESCE(NULLIF(a.name, ''), a.email, '') AS author,
       c.updated_at, COALESCE(a.service, false) AS author_service
FROM change c
LEFT JOIN account a ON a.id = c.author_id
WHERE ($1::text = '' OR c.repo = $1::text)
  AND ($2::text = '' OR c.status = $2::text)
ORDER BY c.updated_at DESC, c.repo, c.num DESC
LIMIT $3
