INSERT INTO deploy (repo, service, sha, deployer, source_ref) VALUES ($1, $2, $3, $4, $5)
RETURNING id, deployed_at,
  EXISTS (SELECT 1 FROM account a WHERE a.service AND a.name = deploy.deployer AND deploy.deployer <> '')
