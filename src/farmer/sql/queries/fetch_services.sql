-- An empty repo lists every repo's services.
SELECT s.repo, s.name, l.id,
       COALESCE(l.sha, ''), COALESCE(l.deployer, ''), COALESCE(l.source_ref, ''),
       l.deployed_at,
       EXISTS (SELECT 1 FROM account a WHERE a.service AND a.name = l.deployer AND l.deployer <> '')
FROM service s
LEFT JOIN deploy_live l ON l.repo = s.repo AND l.service = s.name
WHERE $1::text = '' OR s.repo = $1::text
ORDER BY s.repo, s.name
