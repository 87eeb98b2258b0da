BEGIN;
ALTER TABLE comment ADD COLUMN IF NOT EXISTS edited_at timestamptz;
COMMIT;
