SELECT count FROM check_expectation WHERE repo = $1 AND sha = $2
