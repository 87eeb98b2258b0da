INSERT INTO check_expectation (repo, sha, count) VALUES ($1, $2, $3)
ON CONFLICT (repo, sha) DO UPDATE SET count = EXCLUDED.count, created_at = now()
