-- Three statuses: review and approval are comments, not states. Fails on two open changes
-- following one branch; those must be closed by hand first.
BEGIN;
ALTER TABLE change DROP CONSTRAINT IF EXISTS change_status;
UPDATE change SET status = 'developing' WHERE status IN ('review', 'approved');
ALTER TABLE change ALTER COLUMN status SET DEFAULT 'developing';
ALTER TABLE change ADD CONSTRAINT change_status
  CHECK (status IN ('developing', 'merged', 'closed'));
CREATE UNIQUE INDEX IF NOT EXISTS index_change_on_repo_and_branch ON change (repo, branch)
  WHERE status = 'developing' AND branch <> '';
COMMIT;
