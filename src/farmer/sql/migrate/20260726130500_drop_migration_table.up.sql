-- The hash-keyed bookkeeping table gave way to schema_migrations, keyed by version.
BEGIN;
DROP TABLE IF EXISTS migration;
COMMIT;
