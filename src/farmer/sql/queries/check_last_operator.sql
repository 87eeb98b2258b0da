SELECT EXISTS (SELECT 1 FROM account WHERE id = $1 AND active AND NOT service)
   AND NOT EXISTS (SELECT 1 FROM account WHERE id <> $1 AND active AND NOT service)
