BEGIN;
ALTER TABLE token ADD COLUMN IF NOT EXISTS revoked_at timestamptz;
COMMIT;
