SELECT EXISTS (SELECT 1 FROM change WHERE repo = $1 AND head = $2 AND status = $3)
