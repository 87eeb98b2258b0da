DELETE FROM deploy WHERE repo = $1
