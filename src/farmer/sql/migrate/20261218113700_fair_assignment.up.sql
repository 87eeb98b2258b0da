-- Boxes are shared fairly between the heads that have queued jobs: a pass ranks each queued
-- job by the jobs its head already has on boxes plus its place in the head's own deepest-first
-- order, so one push of thousands of checks no longer makes every other push wait behind it.
-- The pass reads each head's first few jobs through an index instead of sorting the whole
-- queue, and finds the heads nobody waits on through the distinct heads of the queue instead
-- of looking at every job. Closing or merging a change now withdraws its head's jobs as a head
-- move does.
BEGIN;
CREATE INDEX IF NOT EXISTS job_queue_order ON job (repo, sha, length(dir) DESC, run_id);
CREATE INDEX IF NOT EXISTS result_head_order ON result (repo, sha, id);

CREATE OR REPLACE FUNCTION job_heads() RETURNS TABLE (repo text, sha text)
LANGUAGE sql STABLE AS $$
  WITH RECURSIVE h AS (
    (SELECT j.repo, j.sha FROM job j ORDER BY j.repo, j.sha LIMIT 1)
    UNION ALL
    SELECT n.repo, n.sha
    FROM h, LATERAL (
      SELECT j.repo, j.sha FROM job j
      WHERE (j.repo, j.sha) > (h.repo, h.sha)
      ORDER BY j.repo, j.sha
      LIMIT 1) n
  )
  SELECT h.repo, h.sha FROM h
$$;

CREATE OR REPLACE FUNCTION assign_jobs() RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  gone_repos text[];
  gone_shas text[];
  free bigint;
  proposed bigint;
  paired bigint;
BEGIN
  PERFORM pg_advisory_xact_lock(7415926535);
  -- The rows of job_garbage, found head by head.
  SELECT array_agg(h.repo), array_agg(h.sha) INTO gone_repos, gone_shas
  FROM job_heads() h
  WHERE NOT EXISTS (
    SELECT 1 FROM change c
    WHERE c.repo = h.repo AND c.head = h.sha AND c.status = 'in progress');
  IF gone_repos IS NOT NULL THEN
    DELETE FROM job j
    USING unnest(gone_repos, gone_shas) AS g(repo, sha)
    WHERE j.repo = g.repo AND j.sha = g.sha;
  END IF;
  LOOP
    SELECT count(*) INTO free
    FROM box b
    WHERE NOT EXISTS (SELECT 1 FROM assignment a WHERE a.box = b.id);
    EXIT WHEN free = 0;
    WITH free_box AS (
      SELECT b.id, row_number() OVER (ORDER BY b.id) AS n
      FROM box b
      WHERE NOT EXISTS (SELECT 1 FROM assignment a WHERE a.box = b.id)
    ), head AS (
      -- Each head with queued jobs: how many it has on boxes, and its latest finished run.
      SELECT h.repo, h.sha,
             (SELECT count(*) FROM assignment a WHERE a.repo = h.repo AND a.sha = h.sha)
               AS running,
             (SELECT max(r.id) FROM result r WHERE r.repo = h.repo AND r.sha = h.sha) AS served
      FROM job_heads() h
    ), top AS (
      -- Each head's first queued jobs, deepest first, numbered; no head needs more than there
      -- are free boxes.
      SELECT h.running, h.served, q.*,
             row_number() OVER (PARTITION BY q.repo, q.sha ORDER BY q.depth DESC, q.run_id)
               AS place
      FROM head h
      CROSS JOIN LATERAL (
        SELECT j.repo, j.sha, j.dir, j.name, j.run_id, length(j.dir) AS depth
        FROM job j
        WHERE j.repo = h.repo AND j.sha = h.sha
          AND NOT EXISTS (
            SELECT 1 FROM assignment a
            WHERE a.repo = j.repo AND a.sha = j.sha AND a.dir = j.dir AND a.name = j.name)
        ORDER BY length(j.dir) DESC, j.run_id
        LIMIT free) q
    ), queued AS (
      -- A job's turn is the jobs its head already runs plus its place within the head, so the
      -- boxes go round the heads. Among equal turns the head served longest ago goes first
      -- (which takes turns even with one box), then the deeper job.
      SELECT t.repo, t.sha, t.dir, t.name,
             row_number() OVER (
               ORDER BY t.running + t.place, t.served NULLS FIRST, t.depth DESC, t.run_id) AS n
      FROM top t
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

-- A change that stops being open (closed or merged) leaves its head's jobs to nobody: the
-- pass withdraws them, which takes a running one off its box. Other edits run no pass.
CREATE OR REPLACE FUNCTION resolve_closed_change() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF pg_trigger_depth() > 1 OR NOT EXISTS (
    SELECT 1
    FROM old_change o
    JOIN new_change n ON n.repo = o.repo AND n.num = o.num
    WHERE o.status = 'in progress' AND n.status <> 'in progress'
      AND EXISTS (SELECT 1 FROM job j WHERE j.repo = o.repo AND j.sha = o.head)) THEN
    RETURN NULL;
  END IF;
  PERFORM assign_jobs();
  RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS change_close_write ON change;
CREATE TRIGGER change_close_write AFTER UPDATE ON change
  REFERENCING OLD TABLE AS old_change NEW TABLE AS new_change
  FOR EACH STATEMENT EXECUTE FUNCTION resolve_closed_change();
COMMIT;
