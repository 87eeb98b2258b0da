DELETE FROM repo WHERE slug = $1
