-- Inactive before active, people before services, then by display name.
SELECT id, email, name, active, service
FROM account
ORDER BY active, service, lower(COALESCE(NULLIF(name, ''), email)), id
