SELECT count(*) FROM audit_event WHERE actor = $1 AND action = 'login'
