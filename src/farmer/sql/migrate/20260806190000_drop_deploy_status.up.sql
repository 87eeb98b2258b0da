-- A deploy is recorded once it has happened; requests that never went live are dropped.
BEGIN;
DROP VIEW IF EXISTS deploy_live;
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.columns
             WHERE table_schema = current_schema() AND table_name = 'deploy'
               AND column_name = 'status') THEN
    DELETE FROM deploy WHERE status <> 'live';
  END IF;
END
$$;
ALTER TABLE deploy DROP COLUMN IF EXISTS status;
CREATE VIEW deploy_live AS
  SELECT DISTINCT ON (repo, service) id, repo, service, sha, deployer, source_ref, deployed_at
  FROM deploy
  ORDER BY repo, service, deployed_at DESC, id DESC;
COMMIT;
