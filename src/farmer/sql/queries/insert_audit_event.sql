INSERT INTO audit_event (actor, action, target, location, user_agent)
VALUES ($1, $2, $3, $4, $5)
