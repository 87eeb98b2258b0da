-- Nothing ever wrote it.
BEGIN;
ALTER TABLE change DROP COLUMN IF EXISTS assignee;
COMMIT;
