INSERT INTO token (account_id, token_hash, scope) VALUES ($1, $2, $3)
