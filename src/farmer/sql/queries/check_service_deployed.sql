SELECT EXISTS (SELECT 1 FROM deploy WHERE repo = $1 AND service = $2)
