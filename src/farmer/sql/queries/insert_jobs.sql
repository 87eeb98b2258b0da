-- Names and run ids are parallel arrays; a job already queued keeps its run.
INSERT INTO job (repo, sha, dir, name, run_id)
SELECT $1::text, $2::text, $3::text, t.name, t.run_id
FROM unnest($4::text[], $5::bigint[]) AS t(name, run_id)
ON CONFLICT (repo, sha, dir, name) DO NOTHING
