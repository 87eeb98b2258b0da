SELECT EXISTS (SELECT 1 FROM service WHERE repo = $1 AND name = $2)
