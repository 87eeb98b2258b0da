DELETE FROM service WHERE repo = $1
