SELECT DISTINCT ON (repo) repo, key, bytes, ok, detail, ran_at
FROM backup_rehearsal
ORDER BY repo, ran_at DESC, id DESC
