SELECT slug, owner, name, default_branch, origin, backup FROM repo ORDER BY slug
