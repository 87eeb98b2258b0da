-- A use of a token by the API: last_used_at as for any use, and last_api_at too when the holder
-- may authenticate, in one statement (one lookup per API request).
UPDATE token t
SET last_used_at = now(),
    last_api_at = CASE WHEN a.active OR a.service THEN now() ELSE t.last_api_at END
FROM account a
WHERE t.token_hash = $1 AND t.revoked_at IS NULL AND a.id = t.account_id
RETURNING a.id, a.email, a.name, a.active, a.service, t.scope
