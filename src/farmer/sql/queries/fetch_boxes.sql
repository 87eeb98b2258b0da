SELECT id, host FROM box ORDER BY id
