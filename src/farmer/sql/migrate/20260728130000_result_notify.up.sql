-- A finished run always arrives as an INSERT; updates woke an idle farmer for nothing.
BEGIN;
CREATE OR REPLACE FUNCTION notify_report() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('report', '');
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS result_write ON result;
CREATE TRIGGER result_write AFTER INSERT OR DELETE ON result
  FOR EACH STATEMENT EXECUTE FUNCTION notify_report();
COMMIT;
