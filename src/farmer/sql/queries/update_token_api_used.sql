UPDATE token SET last_api_at = now() WHERE token_hash = $1 AND revoked_at IS NULL
