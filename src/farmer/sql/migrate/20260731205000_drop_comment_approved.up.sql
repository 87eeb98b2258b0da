-- A review is a comment on the head the reviewer read, not a flag.
BEGIN;
ALTER TABLE comment DROP COLUMN IF EXISTS approved;
COMMIT;
