-- Origin and the change counter of an existing repo are kept.
INSERT INTO repo (owner, name, slug, default_branch, backup) VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (slug) DO UPDATE
SET owner = EXCLUDED.owner, name = EXCLUDED.name, default_branch = EXCLUDED.default_branch,
    backup = EXCLUDED.backup
