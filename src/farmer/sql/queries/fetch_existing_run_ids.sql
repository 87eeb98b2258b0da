SELECT name, run_id
FROM job
WHERE repo = $1 AND sha = $2 AND dir = $3 AND name = ANY ($4::text[])
