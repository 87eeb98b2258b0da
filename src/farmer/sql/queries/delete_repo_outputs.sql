DELETE FROM output WHERE run_id IN (SELECT id FROM run WHERE repo = $1)
