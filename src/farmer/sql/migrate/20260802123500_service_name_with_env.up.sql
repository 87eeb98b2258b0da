-- The environment becomes part of the service's name ("api-prod", "api-staging").
BEGIN;
DROP VIEW IF EXISTS deploy_live;
ALTER TABLE deploy DROP CONSTRAINT IF EXISTS deploy_repo_service_environment_fkey;
ALTER TABLE deploy DROP CONSTRAINT IF EXISTS deploy_repo_service_fkey;

DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.columns
             WHERE table_schema = current_schema() AND table_name = 'service'
               AND column_name = 'environment') THEN
    UPDATE service SET name = name || CASE environment
      WHEN 'production' THEN '-prod' ELSE '-' || environment END;
  END IF;
  IF EXISTS (SELECT 1 FROM information_schema.columns
             WHERE table_schema = current_schema() AND table_name = 'deploy'
               AND column_name = 'environment') THEN
    UPDATE deploy SET service = service || CASE environment
      WHEN 'production' THEN '-prod' ELSE '-' || environment END;
  END IF;
END
$$;

ALTER TABLE service DROP CONSTRAINT IF EXISTS service_pkey;
ALTER TABLE service DROP COLUMN IF EXISTS environment;
ALTER TABLE service ADD CONSTRAINT service_pkey PRIMARY KEY (repo, name);

DROP INDEX IF EXISTS index_deploy_on_repo_and_service;
ALTER TABLE deploy DROP COLUMN IF EXISTS environment;
CREATE INDEX index_deploy_on_repo_and_service ON deploy (repo, service);
ALTER TABLE deploy ADD CONSTRAINT deploy_repo_service_fkey
  FOREIGN KEY (repo, service) REFERENCES service (repo, name);

CREATE VIEW deploy_live AS
  SELECT DISTINCT ON (repo, service)
         id, repo, service, sha, status, deployer, source_ref, deployed_at
  FROM deploy
  WHERE status = 'live'
  ORDER BY repo, service, deployed_at DESC, id DESC;
COMMIT;
