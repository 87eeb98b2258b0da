-- A landed commit names one change.
BEGIN;
CREATE UNIQUE INDEX IF NOT EXISTS index_change_on_repo_and_merge_sha ON change (repo, merge_sha)
  WHERE merge_sha <> '';
COMMIT;
