-- The open status reads "in progress", stored as displayed.
BEGIN;
ALTER TABLE change DROP CONSTRAINT IF EXISTS change_status;
DROP INDEX IF EXISTS index_change_on_repo_and_branch;
UPDATE change SET status = 'in progress' WHERE status = 'developing';
ALTER TABLE change ALTER COLUMN status SET DEFAULT 'in progress';
ALTER TABLE change ADD CONSTRAINT change_status
  CHECK (status IN ('in progress', 'merged', 'closed'));
CREATE OR REPLACE VIEW job_garbage AS
  SELECT j.repo, j.sha, j.dir, j.name
  FROM job j
  WHERE NOT EXISTS (
    SELECT 1 FROM change c
    WHERE c.repo = j.repo AND c.head = j.sha AND c.status = 'in progress');
CREATE UNIQUE INDEX index_change_on_repo_and_branch ON change (repo, branch)
  WHERE status = 'in progress' AND branch <> '';
COMMIT;
