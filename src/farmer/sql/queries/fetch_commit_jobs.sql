-- Per (dir, name), the newest of the finished results and the runs still queued. Results
-- older than runs are addressed by their own id.
SELECT DISTINCT ON (dir, name) dir, name, run_id, state, descr, elapsed_ms, created_at
FROM (
  SELECT r.dir, r.name, COALESCE(r.run_id, r.id) AS run_id, r.state, r.descr, r.elapsed_ms,
         r.created_at
  FROM result r
  WHERE r.repo = $1 AND r.sha = $2
  UNION ALL
  SELECT u.dir, u.name, u.id, 'pending', 'running', 0, u.created_at
  FROM run u
  JOIN job j ON j.run_id = u.id
  WHERE u.repo = $1 AND u.sha = $2
) e
ORDER BY dir, name, created_at DESC, run_id DESC
LIMIT $3
