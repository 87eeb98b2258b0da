-- The last column is filled by the farmer with the comment's relation to the change's head.
SELECT m.id,
       COALESCE(NULLIF(a.name, ''), a.email, '') AS author,
       m.body, m.created_at, m.edited_at,
       COALESCE(m.reviewed_sha, '') AS reviewed_sha,
       '' AS relation,
       COALESCE(a.service, false) AS author_service
FROM comment m
LEFT JOIN account a ON a.id = m.author_id
WHERE m.repo = $1 AND m.num = $2
ORDER BY m.created_at, m.id
