-- The whole current schema. `kelvane db init` runs this text on an empty database in one
-- implicit transaction, so it holds no BEGIN or COMMIT of its own. Every change here comes with
-- a migration under migrate/ that reaches the same end state.

CREATE TABLE schema_migrations (
  version text PRIMARY KEY,
  applied_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE repo (
  id serial PRIMARY KEY,
  name text NOT NULL,
  slug text NOT NULL,
  default_branch text NOT NULL DEFAULT 'main',
  change_seq bigint NOT NULL DEFAULT 0,
  owner text NOT NULL,
  origin text NOT NULL DEFAULT 'form',
  backup text NOT NULL DEFAULT 'r2',
  CONSTRAINT repo_name_key UNIQUE (name),
  CONSTRAINT repo_slug_key UNIQUE (slug),
  CONSTRAINT repo_backup_check CHECK (backup IN ('r2', 'github'))
);

CREATE TABLE commit_policy (
  id int NOT NULL DEFAULT 1,
  pattern text NOT NULL DEFAULT '',
  conventions text NOT NULL DEFAULT '',
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT commit_policy_pkey PRIMARY KEY (id),
  CONSTRAINT commit_policy_id_check CHECK (id = 1)
);

CREATE TABLE account (
  id bigserial PRIMARY KEY,
  external_id text,
  email text NOT NULL,
  name text NOT NULL DEFAULT '',
  active boolean NOT NULL DEFAULT false,
  service boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  last_login_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT account_external_id_key UNIQUE (external_id),
  CONSTRAINT account_service_profile CHECK (external_id IS NOT NULL OR service)
);
-- Email is how an account is matched to anything outside; services all have ''.
CREATE UNIQUE INDEX index_account_on_email ON account (lower(email)) WHERE email <> '';
CREATE UNIQUE INDEX index_account_on_name ON account (name) WHERE external_id IS NULL;

CREATE TABLE token (
  id serial PRIMARY KEY,
  account_id bigint NOT NULL,
  token_hash text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  last_used_at timestamptz,
  last_api_at timestamptz,
  revoked_at timestamptz,
  scope text NOT NULL DEFAULT 'all',
  CONSTRAINT token_token_hash_key UNIQUE (token_hash),
  CONSTRAINT token_scope_check CHECK (scope IN ('git', 'deploy', 'all')),
  CONSTRAINT token_account_id_fkey FOREIGN KEY (account_id) REFERENCES account (id)
);
CREATE INDEX index_token_on_account_id ON token (account_id);

CREATE TABLE login_code (
  code_hash text PRIMARY KEY,
  expires_at timestamptz NOT NULL
);

CREATE TABLE audit_event (
  id bigserial PRIMARY KEY,
  occurred_at timestamptz NOT NULL DEFAULT now(),
  actor text NOT NULL,
  action text NOT NULL,
  target text NOT NULL,
  location text NOT NULL DEFAULT '',
  user_agent text NOT NULL DEFAULT ''
);
CREATE INDEX index_audit_event_on_occurred_at ON audit_event (occurred_at DESC);

CREATE TABLE backup_rehearsal (
  id bigserial PRIMARY KEY,
  ran_at timestamptz NOT NULL DEFAULT now(),
  repo text NOT NULL,
  key text NOT NULL DEFAULT '',
  bytes bigint NOT NULL DEFAULT 0,
  ok boolean NOT NULL,
  detail text NOT NULL DEFAULT ''
);
CREATE INDEX index_backup_rehearsal_on_ran_at ON backup_rehearsal (ran_at DESC);

CREATE TABLE change (
  repo text NOT NULL,
  num bigint NOT NULL,
  title text NOT NULL DEFAULT '',
  body text NOT NULL DEFAULT '',
  branch text NOT NULL DEFAULT '',
  head text NOT NULL DEFAULT '',
  merge_sha text NOT NULL DEFAULT '',
  status text NOT NULL DEFAULT 'in progress',
  author_id bigint,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT change_pkey PRIMARY KEY (repo, num),
  CONSTRAINT change_repo_fkey FOREIGN KEY (repo) REFERENCES repo (slug),
  CONSTRAINT change_author_id_fkey FOREIGN KEY (author_id) REFERENCES account (id),
  CONSTRAINT change_status CHECK (status IN ('in progress', 'merged', 'closed'))
);
CREATE INDEX index_change_on_repo_and_head ON change (repo, head);
CREATE INDEX index_change_on_repo_and_status ON change (repo, status);
CREATE INDEX index_change_on_updated_at ON change (updated_at DESC);
-- A branch names at most one open change; '' never collides.
CREATE UNIQUE INDEX index_change_on_repo_and_branch ON change (repo, branch)
  WHERE status = 'in progress' AND branch <> '';
CREATE UNIQUE INDEX index_change_on_repo_and_merge_sha ON change (repo, merge_sha)
  WHERE merge_sha <> '';

CREATE TABLE comment (
  id bigserial PRIMARY KEY,
  repo text NOT NULL,
  num bigint NOT NULL,
  author_id bigint,
  body text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  edited_at timestamptz,
  reviewed_sha text,
  CONSTRAINT comment_repo_num_fkey FOREIGN KEY (repo, num) REFERENCES change (repo, num)
    ON DELETE CASCADE,
  CONSTRAINT comment_author_id_fkey FOREIGN KEY (author_id) REFERENCES account (id)
);
CREATE INDEX index_comment_on_repo_and_num ON comment (repo, num);

CREATE TABLE run (
  id serial PRIMARY KEY,
  repo text NOT NULL,
  sha text NOT NULL,
  dir text NOT NULL,
  name text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT run_repo_fkey FOREIGN KEY (repo) REFERENCES repo (slug)
);
CREATE INDEX run_sha_dir_name ON run (repo, sha, dir, name);

CREATE TABLE result (
  id serial PRIMARY KEY,
  run_id int,
  repo text NOT NULL,
  sha text NOT NULL,
  dir text NOT NULL,
  name text NOT NULL,
  elapsed_ms int NOT NULL,
  state text NOT NULL,
  descr text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT result_run_id_key UNIQUE (run_id),
  CONSTRAINT result_run_id_fkey FOREIGN KEY (run_id) REFERENCES run (id),
  CONSTRAINT result_repo_fkey FOREIGN KEY (repo) REFERENCES repo (slug)
);
CREATE INDEX result_sha_dir_name ON result (repo, sha, dir, name);
-- A head's latest finished run, which the assignment pass takes turns by.
CREATE INDEX result_head_order ON result (repo, sha, id);

CREATE TABLE output (
  run_id int PRIMARY KEY,
  data bytea NOT NULL,
  CONSTRAINT output_run_id_fkey FOREIGN KEY (run_id) REFERENCES run (id)
);

CREATE TABLE job (
  repo text NOT NULL,
  sha text NOT NULL,
  dir text NOT NULL,
  name text NOT NULL,
  run_id int NOT NULL,
  CONSTRAINT job_pkey PRIMARY KEY (repo, sha, dir, name),
  CONSTRAINT job_repo_fkey FOREIGN KEY (repo) REFERENCES repo (slug),
  CONSTRAINT job_run_id_fkey FOREIGN KEY (run_id) REFERENCES run (id)
);
CREATE INDEX job_run_id ON job (run_id);
-- Each head's queued jobs in the order boxes take them.
CREATE INDEX job_queue_order ON job (repo, sha, length(dir) DESC, run_id);

CREATE TABLE check_expectation (
  repo text NOT NULL,
  sha text NOT NULL,
  count int NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT check_expectation_pkey PRIMARY KEY (repo, sha),
  CONSTRAINT check_expectation_repo_fkey FOREIGN KEY (repo) REFERENCES repo (slug)
);

CREATE TABLE service (
  repo text NOT NULL,
  name text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT service_pkey PRIMARY KEY (repo, name),
  CONSTRAINT service_repo_fkey FOREIGN KEY (repo) REFERENCES repo (slug)
);

CREATE TABLE deploy (
  id bigserial PRIMARY KEY,
  repo text NOT NULL,
  service text NOT NULL,
  sha text NOT NULL,
  deployer text NOT NULL DEFAULT '',
  source_ref text NOT NULL DEFAULT '',
  deployed_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT deploy_repo_service_fkey FOREIGN KEY (repo, service) REFERENCES service (repo, name)
);
CREATE INDEX index_deploy_on_repo_and_service_and_deployed_at
  ON deploy (repo, service, deployed_at DESC);

CREATE TABLE box (
  id text PRIMARY KEY,
  host text NOT NULL,
  last_seen_at timestamptz NOT NULL DEFAULT now()
);

-- Derived: which box runs which job. Deleting either end deletes the pairing.
CREATE TABLE assignment (
  repo text NOT NULL,
  sha text NOT NULL,
  dir text NOT NULL,
  name text NOT NULL,
  box text NOT NULL,
  CONSTRAINT assignment_repo_sha_dir_name_key UNIQUE (repo, sha, dir, name),
  CONSTRAINT assignment_box_key UNIQUE (box),
  CONSTRAINT assignment_repo_sha_dir_name_fkey FOREIGN KEY (repo, sha, dir, name)
    REFERENCES job (repo, sha, dir, name) ON DELETE CASCADE,
  CONSTRAINT assignment_box_fkey FOREIGN KEY (box) REFERENCES box (id) ON DELETE CASCADE
);

-- The latest deploy of each service; ties in time go to the higher id.
CREATE VIEW deploy_live AS
  SELECT DISTINCT ON (repo, service) id, repo, service, sha, deployer, source_ref, deployed_at
  FROM deploy
  ORDER BY repo, service, deployed_at DESC, id DESC;

-- Jobs whose commit is no longer the head of any open change.
CREATE VIEW job_garbage AS
  SELECT j.repo, j.sha, j.dir, j.name
  FROM job j
  WHERE NOT EXISTS (
    SELECT 1 FROM change c
    WHERE c.repo = j.repo AND c.head = j.sha AND c.status = 'in progress');

-- The distinct (repo, sha) of the queue, one index probe each.
CREATE FUNCTION job_heads() RETURNS TABLE (repo text, sha text)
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

-- One assignment pass: drop the jobs nobody waits on, then pair every free box with a queued
-- job in one statement. Boxes go round the heads that have queued jobs, deepest Checkfile
-- directory first within each head; so a push of thousands of checks takes its share of the
-- boxes and a later push's checks start at the next free box. Passes are serialised by a
-- transaction-scoped advisory lock: two passes working from snapshots that miss each other's
-- pairings would otherwise wait on each other's assignment keys and could deadlock, aborting
-- the statement (a push's job insert, say) that started them. Under the lock every committed
-- pairing is visible, so the insert finds no conflict; DO NOTHING and the loop remain for a
-- writer that pairs outside a pass.
CREATE FUNCTION assign_jobs() RETURNS void LANGUAGE plpgsql AS $$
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

-- Keeps job and assignment consistent after writes to change, job, box and assignment. The
-- pass's own deletes and inserts fire these triggers again one level down, as do the cascades
-- of a deleted box or job; the statement-level trigger of the outer statement runs the pass
-- for all of them, so the nested calls return at once.
CREATE FUNCTION resolve() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF pg_trigger_depth() > 1 THEN
    RETURN NULL;
  END IF;
  PERFORM assign_jobs();
  RETURN NULL;
END
$$;

-- A box ping is an upsert, which fires the INSERT trigger every time; only a box that is
-- actually new can take work, so a ping of a known box runs no pass and wakes nobody.
CREATE FUNCTION resolve_new_box() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF pg_trigger_depth() > 1 OR NOT EXISTS (SELECT 1 FROM new_box) THEN
    RETURN NULL;
  END IF;
  PERFORM assign_jobs();
  RETURN NULL;
END
$$;

-- A change that stops being open (closed or merged) leaves its head's jobs to nobody: the
-- pass withdraws them, which takes a running one off its box. Other edits run no pass.
CREATE FUNCTION resolve_closed_change() RETURNS trigger LANGUAGE plpgsql AS $$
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

CREATE FUNCTION notify_report() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('report', '');
  RETURN NULL;
END
$$;

CREATE FUNCTION notify_change_wakeup() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('change_wakeup', '');
  RETURN NULL;
END
$$;

-- A moved head or a change that is no longer open obsoletes jobs; title and comment edits run
-- no pass.
CREATE TRIGGER change_write AFTER INSERT OR DELETE OR UPDATE OF head ON change
  FOR EACH STATEMENT EXECUTE FUNCTION resolve();
CREATE TRIGGER change_close_write AFTER UPDATE ON change
  REFERENCING OLD TABLE AS old_change NEW TABLE AS new_change
  FOR EACH STATEMENT EXECUTE FUNCTION resolve_closed_change();
CREATE TRIGGER job_write AFTER INSERT OR UPDATE OR DELETE ON job
  FOR EACH STATEMENT EXECUTE FUNCTION resolve();
CREATE TRIGGER box_write AFTER INSERT ON box
  REFERENCING NEW TABLE AS new_box
  FOR EACH STATEMENT EXECUTE FUNCTION resolve_new_box();
CREATE TRIGGER box_delete_write AFTER DELETE ON box
  FOR EACH STATEMENT EXECUTE FUNCTION resolve();
CREATE TRIGGER assignment_write AFTER INSERT OR UPDATE OR DELETE ON assignment
  FOR EACH STATEMENT EXECUTE FUNCTION resolve();
-- A finished run always arrives as an INSERT; updates would wake an idle farmer for nothing.
CREATE TRIGGER result_write AFTER INSERT OR DELETE ON result
  FOR EACH STATEMENT EXECUTE FUNCTION notify_report();
CREATE TRIGGER change_wakeup_write AFTER INSERT OR UPDATE OR DELETE ON change
  FOR EACH STATEMENT EXECUTE FUNCTION notify_change_wakeup();
CREATE TRIGGER comment_wakeup_write AFTER INSERT OR UPDATE OR DELETE ON comment
  FOR EACH STATEMENT EXECUTE FUNCTION notify_change_wakeup();
CREATE TRIGGER deploy_wakeup_write AFTER INSERT OR UPDATE OR DELETE ON deploy
  FOR EACH STATEMENT EXECUTE FUNCTION notify_change_wakeup();
