INSERT INTO account (external_id, email, name) VALUES ($1, $2, $3)
ON CONFLICT (external_id) DO UPDATE
SET email = EXCLUDED.email, name = EXCLUDED.name, last_login_at = now()
RETURNING id, email, name, active, service
