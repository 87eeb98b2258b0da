-- Pages watching changes refresh when a change or its comments change.
BEGIN;
CREATE OR REPLACE FUNCTION notify_change_wakeup() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('change_wakeup', '');
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS change_wakeup_write ON change;
CREATE TRIGGER change_wakeup_write AFTER INSERT OR UPDATE OR DELETE ON change
  FOR EACH STATEMENT EXECUTE FUNCTION notify_change_wakeup();
DROP TRIGGER IF EXISTS comment_wakeup_write ON comment;
CREATE TRIGGER comment_wakeup_write AFTER INSERT OR UPDATE OR DELETE ON comment
  FOR EACH STATEMENT EXECUTE FUNCTION notify_change_wakeup();
COMMIT;
