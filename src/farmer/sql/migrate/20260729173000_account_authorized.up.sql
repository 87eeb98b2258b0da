-- Accounts must be let in: everyone who had signed in so far keeps access, and the runner's
-- account becomes the service it always was.
BEGIN;
ALTER TABLE account ADD COLUMN IF NOT EXISTS active boolean NOT NULL DEFAULT false;
ALTER TABLE account ADD COLUMN IF NOT EXISTS service boolean NOT NULL DEFAULT false;
UPDATE account SET service = true WHERE profile_id IS NULL AND name = 'runner';
UPDATE account SET active = true WHERE profile_id IS NOT NULL;
COMMIT;
