-- Moves a job to its result (and output, when there is any) in one statement, so a run is
-- never both queued and finished. No row back: there was no such job.
WITH done AS (
  DELETE FROM job
  WHERE repo = $1 AND sha = $2 AND dir = $3 AND name = $4
  RETURNING repo, sha, dir, name, run_id
), recorded AS (
  INSERT INTO result (run_id, repo, sha, dir, name, state, descr, elapsed_ms)
  SELECT run_id, repo, sha, dir, name, $5::text, $6::text, $7::bigint FROM done
), stored AS (
  INSERT INTO output (run_id, data)
  SELECT run_id, $8::bytea FROM done WHERE octet_length($8::bytea) > 0
)
SELECT run_id FROM done
