SELECT a.id, a.email, a.name
FROM change c
JOIN account a ON a.id = c.author_id
WHERE c.repo = $1 AND c.num = $2
