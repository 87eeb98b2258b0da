-- Expired codes go in the same statement, so the table needs no sweeper. A row back means
-- this code was spent now; none means it had been spent before.
WITH expired AS (
  DELETE FROM login_code WHERE expires_at < now()
)
INSERT INTO login_code (code_hash, expires_at) VALUES ($1, $2)
ON CONFLICT (code_hash) DO NOTHING
RETURNING code_hash
