INSERT INTO repo (owner, name, slug, default_branch, origin) VALUES ($1, $2, $3, $4, 'push')
ON CONFLICT DO NOTHING
