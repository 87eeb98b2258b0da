-- Live tokens before revoked ones, then newest first.
SELECT t.id, a.email, a.name, t.created_at, t.last_used_at, t.revoked_at, t.account_id,
       t.last_api_at, t.scope
FROM token t
JOIN account a ON a.id = t.account_id
ORDER BY t.revoked_at IS NOT NULL, t.created_at DESC, t.id DESC
