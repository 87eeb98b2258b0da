SELECT u.repo, u.sha, u.dir, u.name
FROM run u
WHERE u.id = $1 AND EXISTS (SELECT 1 FROM job j WHERE j.run_id = u.id)
