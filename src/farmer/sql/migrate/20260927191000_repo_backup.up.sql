BEGIN;
ALTER TABLE repo ADD COLUMN IF NOT EXISTS backup text NOT NULL DEFAULT 'r2';
ALTER TABLE repo DROP CONSTRAINT IF EXISTS repo_backup_check;
ALTER TABLE repo ADD CONSTRAINT repo_backup_check CHECK (backup IN ('r2', 'github'));
COMMIT;
