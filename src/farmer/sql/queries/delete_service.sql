DELETE FROM service WHERE repo = $1 AND name = $2
