-- Diffs come from the bare repositories now, not from GitHub.
BEGIN;
DROP TABLE IF EXISTS commit_diff;
COMMIT;
