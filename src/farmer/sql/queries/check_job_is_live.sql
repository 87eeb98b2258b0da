SELECT EXISTS (SELECT 1 FROM job WHERE repo = $1 AND sha = $2 AND dir = $3 AND name = $4)
