-- A Checkfile that cannot be read stands as a finished run of its own, in state error, with
-- the reason as its output. Reading the same head again records it once.
WITH prior AS (
  SELECT 1 FROM result
  WHERE repo = $1 AND sha = $2 AND dir = $3 AND name = $4 AND state = 'error' AND descr = $5
), new_run AS (
  INSERT INTO run (repo, sha, dir, name)
  SELECT $1::text, $2::text, $3::text, $4::text
  WHERE NOT EXISTS (SELECT 1 FROM prior)
  RETURNING id
), recorded AS (
  INSERT INTO result (run_id, repo, sha, dir, name, state, descr, elapsed_ms)
  SELECT id, $1::text, $2::text, $3::text, $4::text, 'error', $5::text, 0 FROM new_run
), stored AS (
  INSERT INTO output (run_id, data)
  SELECT id, $6::bytea FROM new_run
)
SELECT id FROM new_run
