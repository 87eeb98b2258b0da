DELETE FROM result WHERE repo = $1
