SELECT d.id, d.repo, d.service, d.sha, d.deployer, d.source_ref, d.deployed_at,
       EXISTS (SELECT 1 FROM account a WHERE a.service AND a.name = d.deployer AND d.deployer <> '')
FROM deploy d
WHERE d.repo = $1 AND d.service = $2 AND d.id < $3
ORDER BY d.id DESC
LIMIT 1
