UPDATE token t
SET last_used_at = now()
FROM account a
WHERE t.token_hash = $1 AND t.revoked_at IS NULL AND a.id = t.account_id
RETURNING a.id, a.email, a.name, a.active, a.service, t.scope
