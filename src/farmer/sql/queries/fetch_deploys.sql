-- An empty repo or service matches every value.
SELECT id, repo, service, sha, deployer, source_ref, deployed_at
FROM deploy
WHERE ($1::text = '' OR repo = $1::text)
  AND ($2::text = '' OR service = $2::text)
ORDER BY deployed_at DESC, id DESC
LIMIT $3
