-- Activity is read from the changes, comments and deploys themselves.
BEGIN;
DROP TABLE IF EXISTS event;
COMMIT;
