INSERT INTO account (external_id, email, name, service) VALUES (NULL, '', $1, true)
ON CONFLICT (name) WHERE external_id IS NULL DO UPDATE
SET name = EXCLUDED.name, service = true
RETURNING id, email, name, active, service
