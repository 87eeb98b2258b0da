DELETE FROM job WHERE repo = $1
