-- Results recorded before runs were numbered are addressed by their own id.
SELECT repo, sha, dir, name FROM result WHERE id = $1 AND run_id IS NULL
