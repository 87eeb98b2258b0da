SELECT c.title, c.body, c.branch, c.head, c.merge_sha, c.status,
       COALESCE(NULLIF(a.name, ''), a.email, '') AS author,
       c.created_at, c.updated_at, COALESCE(a.service, false) AS author_service
FROM change c
LEFT JOIN account a ON a.id = c.author_id
WHERE c.repo = $1 AND c.num = $2
