INSERT INTO change (repo, num, branch, author_id, status) VALUES ($1, $2, $3, $4, $5)
