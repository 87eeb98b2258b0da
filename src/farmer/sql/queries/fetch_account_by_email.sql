SELECT id, email, name, active, service
FROM account
WHERE lower(email) = lower($1::text) AND email <> ''
