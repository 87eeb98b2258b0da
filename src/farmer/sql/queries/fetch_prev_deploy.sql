SELECT id, repo, service, sha, deployer, source_ref, deployed_at
FROM deploy
WHERE repo = $1 AND service = $2 AND id < $3
ORDER BY id DESC
LIMIT 1
