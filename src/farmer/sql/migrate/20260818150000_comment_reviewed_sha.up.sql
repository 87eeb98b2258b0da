-- The head a reviewer had read when commenting.
BEGIN;
ALTER TABLE comment ADD COLUMN IF NOT EXISTS reviewed_sha text;
COMMIT;
