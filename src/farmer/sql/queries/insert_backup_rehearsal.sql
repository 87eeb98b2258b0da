INSERT INTO backup_rehearsal (repo, key, bytes, ok, detail) VALUES ($1, $2, $3, $4, $5)
