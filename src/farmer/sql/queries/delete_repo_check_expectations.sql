DELETE FROM check_expectation WHERE repo = $1
