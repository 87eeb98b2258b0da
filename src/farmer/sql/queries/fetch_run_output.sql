SELECT data FROM output WHERE run_id = $1
