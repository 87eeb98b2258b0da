-- A repository created by its first push has no mirror to seed from.
BEGIN;
ALTER TABLE repo ADD COLUMN IF NOT EXISTS origin text NOT NULL DEFAULT 'form';
COMMIT;
