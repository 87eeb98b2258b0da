SELECT id, email, name, active, service FROM account WHERE id = $1
