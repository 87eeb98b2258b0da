-- Changes replace pull requests: jobs follow open changes only, and results are no longer
-- reported to GitHub.
BEGIN;
CREATE OR REPLACE VIEW job_garbage AS
  SELECT j.repo, j.sha, j.dir, j.name
  FROM job j
  WHERE NOT EXISTS (
    SELECT 1 FROM change c
    WHERE c.repo = j.repo AND c.head = j.sha AND c.status = 'developing');
DROP TABLE IF EXISTS pr;
DROP INDEX IF EXISTS index_change_on_repo_and_pr;
ALTER TABLE change DROP COLUMN IF EXISTS pr;
ALTER TABLE result DROP COLUMN IF EXISTS github_check_id;
ALTER TABLE result DROP COLUMN IF EXISTS github_reported_at;
COMMIT;
