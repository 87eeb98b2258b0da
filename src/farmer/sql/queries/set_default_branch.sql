UPDATE repo SET default_branch = $1 WHERE slug = $2
