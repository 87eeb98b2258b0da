INSERT INTO account (external_id, email, active) VALUES ($1, $2, true)
RETURNING id, email, name, active, service
