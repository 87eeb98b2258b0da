DELETE FROM run WHERE repo = $1
