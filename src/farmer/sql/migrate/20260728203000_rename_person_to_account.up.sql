-- "account" also holds services, and "user" would need quoting everywhere.
BEGIN;
ALTER TABLE IF EXISTS person RENAME TO account;
ALTER SEQUENCE IF EXISTS person_id_seq RENAME TO account_id_seq;
ALTER INDEX IF EXISTS person_pkey RENAME TO account_pkey;
ALTER INDEX IF EXISTS person_profile_id_key RENAME TO account_profile_id_key;
ALTER INDEX IF EXISTS index_person_on_email RENAME TO index_account_on_email;
COMMIT;
