-- Existing repositories get an empty owner, to be set by registering them again; new ones
-- must state theirs.
BEGIN;
ALTER TABLE repo ADD COLUMN IF NOT EXISTS owner text NOT NULL DEFAULT '';
ALTER TABLE repo ALTER COLUMN owner DROP DEFAULT;
COMMIT;
