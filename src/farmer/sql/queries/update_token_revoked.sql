UPDATE token t
SET revoked_at = now()
FROM account a
WHERE t.id = $1 AND t.revoked_at IS NULL AND a.id = t.account_id
RETURNING a.id, a.email, a.name
