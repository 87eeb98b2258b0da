-- A job still queued keeps its run; otherwise a new run is numbered and queued. When a
-- concurrent retry queues the job first, the no-op update hands back its run id.
WITH existing AS (
  SELECT run_id FROM job WHERE repo = $1 AND sha = $2 AND dir = $3 AND name = $4
), new_run AS (
  INSERT INTO run (repo, sha, dir, name)
  SELECT $1::text, $2::text, $3::text, $4::text
  WHERE NOT EXISTS (SELECT 1 FROM existing)
  RETURNING id
), queued AS (
  INSERT INTO job (repo, sha, dir, name, run_id)
  SELECT $1::text, $2::text, $3::text, $4::text, id FROM new_run
  ON CONFLICT (repo, sha, dir, name) DO UPDATE SET run_id = job.run_id
  RETURNING run_id
)
SELECT run_id FROM queued
UNION ALL
SELECT run_id FROM existing
