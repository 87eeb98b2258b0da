-- One index serves the foreign key, a service's history and its live deploy.
BEGIN;
DROP INDEX IF EXISTS index_deploy_on_repo_and_service;
DROP INDEX IF EXISTS index_deploy_on_deployed_at;
CREATE INDEX IF NOT EXISTS index_deploy_on_repo_and_service_and_deployed_at
  ON deploy (repo, service, deployed_at DESC);
COMMIT;
