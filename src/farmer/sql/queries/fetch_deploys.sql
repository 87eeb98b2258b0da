-- An empty repo or service matches every value.
-- The deployer is a service when a service account bears its name.
SELECT d.id, d.repo, d.service, d.sha, d.deployer, d.source_ref, d.deployed_at,
       EXISTS (SELECT 1 FROM account a WHERE a.service AND a.name = d.deployer AND d.deployer <> '')
FROM deploy d
WHERE ($1::text = '' OR d.repo = $1::text)
  AND ($2::text = '' OR d.service = $2::text)
ORDER BY d.deployed_at DESC, d.id DESC
LIMIT $3
