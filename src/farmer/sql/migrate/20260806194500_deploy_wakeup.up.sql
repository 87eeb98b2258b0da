-- Deploys wake the same pages as changes do.
BEGIN;
CREATE OR REPLACE FUNCTION notify_change_wakeup() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('change_wakeup', '');
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS deploy_wakeup_write ON deploy;
CREATE TRIGGER deploy_wakeup_write AFTER INSERT OR UPDATE OR DELETE ON deploy
  FOR EACH STATEMENT EXECUTE FUNCTION notify_change_wakeup();
COMMIT;
