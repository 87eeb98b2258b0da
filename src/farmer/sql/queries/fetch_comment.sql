SELECT m.repo, m.num, m.author_id,
       COALESCE(NULLIF(a.name, ''), a.email, '') AS author,
       m.body, m.created_at, m.edited_at, c.status,
       COALESCE(m.reviewed_sha, '') AS reviewed_sha,
       COALESCE(a.service, false) AS author_service
FROM comment m
JOIN change c ON c.repo = m.repo AND c.num = m.num
LEFT JOIN account a ON a.id = m.author_id
WHERE m.id = $1
