-- The deployer is a service when a service account bears its name.
SELECT d.id, d.repo, d.service, d.sha, d.deployer, d.source_ref, d.deployed_at,
       EXISTS (SELECT 1 FROM account a WHERE a.service AND a.name = d.deployer AND d.deployer <> '')
FROM deploy d WHERE d.id = $1
