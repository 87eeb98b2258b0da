SELECT id, repo, service, sha, deployer, source_ref, deployed_at FROM deploy WHERE id = $1
