BEGIN;
CREATE TABLE IF NOT EXISTS service (
  repo text NOT NULL,
  name text NOT NULL,
  environment text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT service_pkey PRIMARY KEY (repo, name, environment),
  CONSTRAINT service_repo_fkey FOREIGN KEY (repo) REFERENCES repo (slug)
);

CREATE TABLE IF NOT EXISTS deploy (
  id bigserial PRIMARY KEY,
  repo text NOT NULL,
  service text NOT NULL,
  environment text NOT NULL,
  sha text NOT NULL,
  status text NOT NULL DEFAULT 'requested',
  deployer text NOT NULL DEFAULT '',
  source_ref text NOT NULL DEFAULT '',
  deployed_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT deploy_status CHECK (status IN ('requested', 'live')),
  CONSTRAINT deploy_repo_service_environment_fkey FOREIGN KEY (repo, service, environment)
    REFERENCES service (repo, name, environment)
);
CREATE INDEX IF NOT EXISTS index_deploy_on_repo_and_service
  ON deploy (repo, service, environment);
CREATE INDEX IF NOT EXISTS index_deploy_on_deployed_at ON deploy (deployed_at DESC);

CREATE OR REPLACE VIEW deploy_live AS
  SELECT DISTINCT ON (repo, service, environment)
         id, repo, service, environment, sha, status, deployer, source_ref, deployed_at
  FROM deploy
  WHERE status = 'live'
  ORDER BY repo, service, environment, deployed_at DESC, id DESC;
COMMIT;
