-- Jobs now follow the heads of open changes as well as pull requests, and a moved head runs
-- the assignment pass. The pass pairs every free box with a queued job in one statement
-- instead of one recursive trigger call per pairing, which ran out of stack with about a
-- thousand free boxes; and a ping of a known box (an upsert) no longer runs it.
BEGIN;
CREATE OR REPLACE VIEW job_garbage AS
  SELECT j.repo, j.sha, j.dir, j.name
  FROM job j
  WHERE NOT EXISTS (
    SELECT 1 FROM change c
    WHERE c.repo = j.repo AND c.head = j.sha AND c.status = 'developing')
  AND NOT EXISTS (
    SELECT 1 FROM pr p WHERE p.repo = j.repo AND p.head = j.sha AND p.state = 'open');

CREATE INDEX IF NOT EXISTS index_change_on_repo_and_head ON change (repo, head);

CREATE OR REPLACE FUNCTION assign_jobs() RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  proposed bigint;
  paired bigint;
BEGIN
  PERFORM pg_advisory_xact_lock(7415926535);
  IF EXISTS (SELECT 1 FROM job_garbage) THEN
    DELETE FROM job j
    USING job_garbage g
    WHERE j.repo = g.repo AND j.sha = g.sha AND j.dir = g.dir AND j.name = g.name;
  END IF;
  LOOP
    WITH free_box AS (
      SELECT b.id, row_number() OVER (ORDER BY b.id) AS n
      FROM box b
      WHERE NOT EXISTS (SELECT 1 FROM assignment a WHERE a.box = b.id)
    ), queued AS (
      SELECT j.repo, j.sha, j.dir, j.name,
             row_number() OVER (ORDER BY length(j.dir) DESC, j.run_id) AS n
      FROM job j
      WHERE NOT EXISTS (
        SELECT 1 FROM assignment a
        WHERE a.repo = j.repo AND a.sha = j.sha AND a.dir = j.dir AND a.name = j.name)
    ), pair AS (
      SELECT q.repo, q.sha, q.dir, q.name, f.id AS box
      FROM free_box f JOIN queued q ON q.n = f.n
    ), inserted AS (
      INSERT INTO assignment (repo, sha, dir, name, box)
      SELECT repo, sha, dir, name, box FROM pair
      ON CONFLICT DO NOTHING
      RETURNING 1
    )
    SELECT (SELECT count(*) FROM pair), (SELECT count(*) FROM inserted)
    INTO proposed, paired;
    -- Fewer pairings than proposed means a concurrent writer took a box or a job; the next
    -- round's snapshot sees it.
    EXIT WHEN paired = proposed;
  END LOOP;
  PERFORM pg_notify('state_wakeup', '');
END
$$;

CREATE OR REPLACE FUNCTION resolve() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF pg_trigger_depth() > 1 THEN
    RETURN NULL;
  END IF;
  PERFORM assign_jobs();
  RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION resolve_new_box() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF pg_trigger_depth() > 1 OR NOT EXISTS (SELECT 1 FROM new_box) THEN
    RETURN NULL;
  END IF;
  PERFORM assign_jobs();
  RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS change_write ON change;
CREATE TRIGGER change_write AFTER INSERT OR DELETE OR UPDATE OF head ON change
  FOR EACH STATEMENT EXECUTE FUNCTION resolve();
DROP TRIGGER IF EXISTS job_write ON job;
CREATE TRIGGER job_write AFTER INSERT OR UPDATE OR DELETE ON job
  FOR EACH STATEMENT EXECUTE FUNCTION resolve();
DROP TRIGGER IF EXISTS box_write ON box;
CREATE TRIGGER box_write AFTER INSERT ON box
  REFERENCING NEW TABLE AS new_box
  FOR EACH STATEMENT EXECUTE FUNCTION resolve_new_box();
DROP TRIGGER IF EXISTS box_delete_write ON box;
CREATE TRIGGER box_delete_write AFTER DELETE ON box
  FOR EACH STATEMENT EXECUTE FUNCTION resolve();
DROP TRIGGER IF EXISTS assignment_write ON assignment;
CREATE TRIGGER assignment_write AFTER INSERT OR UPDATE OR DELETE ON assignment
  FOR EACH STATEMENT EXECUTE FUNCTION resolve();
COMMIT;
