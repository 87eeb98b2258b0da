DELETE FROM change WHERE repo = $1
