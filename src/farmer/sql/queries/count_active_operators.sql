SELECT count(*) FROM account WHERE active AND NOT service
