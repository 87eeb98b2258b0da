INSERT INTO token (account_id, token_hash) VALUES ($1, $2)
