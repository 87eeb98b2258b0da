-- Accounts can come from more than one identity provider, so the key names its provider.
BEGIN;
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.columns
             WHERE table_schema = current_schema() AND table_name = 'account'
               AND column_name = 'profile_id') THEN
    ALTER TABLE account RENAME COLUMN profile_id TO external_id;
    UPDATE account SET external_id = 'workos:' || external_id WHERE external_id IS NOT NULL;
  END IF;
END
$$;
ALTER INDEX IF EXISTS account_profile_id_key RENAME TO account_external_id_key;
COMMIT;
