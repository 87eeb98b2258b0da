INSERT INTO commit_policy (id, pattern, conventions) VALUES (1, $1, $2)
ON CONFLICT (id) DO UPDATE
SET pattern = EXCLUDED.pattern, conventions = EXCLUDED.conventions, updated_at = now()
