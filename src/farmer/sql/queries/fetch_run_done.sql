SELECT r.repo, r.sha, r.dir, r.name,
       EXISTS (SELECT 1 FROM output o WHERE o.run_id = r.run_id) AS has_output
FROM result r
WHERE r.run_id = $1
