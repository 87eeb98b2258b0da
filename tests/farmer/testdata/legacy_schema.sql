-- The oldest schema the migrations start from, as far as it can be rebuilt: a hash-keyed
-- bookkeeping table, repos with clone URLs, pull requests driving the job queue, tokens held
-- by free-text subjects, a cache of commit diffs, and the recursive assignment trigger. A few
-- rows exercise the data fix-ups.

CREATE TABLE migration (
  hash text PRIMARY KEY,
  applied_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE repo (
  id serial PRIMARY KEY,
  name text NOT NULL,
  slug text NOT NULL,
  default_branch text NOT NULL DEFAULT 'main',
  clone_url text NOT NULL DEFAULT '',
  CONSTRAINT repo_name_key UNIQUE (name),
  CONSTRAINT repo_slug_key UNIQUE (slug)
);

CREATE TABLE token (
  id serial PRIMARY KEY,
  subject text NOT NULL,
  token_hash text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  last_used_at timestamptz,
  CONSTRAINT token_token_hash_key UNIQUE (token_hash)
);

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
  github_check_id bigint,
  github_reported_at timestamptz,
  CONSTRAINT result_run_id_key UNIQUE (run_id),
  CONSTRAINT result_run_id_fkey FOREIGN KEY (run_id) REFERENCES run (id),
  CONSTRAINT result_repo_fkey FOREIGN KEY (repo) REFERENCES repo (slug)
);
CREATE INDEX result_sha_dir_name ON result (repo, sha, dir, name);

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

CREATE TABLE box (
  id text PRIMARY KEY,
  host text NOT NULL,
  last_seen_at timestamptz NOT NULL DEFAULT now()
);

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

CREATE TABLE pr (
  repo text NOT NULL,
  num bigint NOT NULL,
  head text NOT NULL DEFAULT '',
  state text NOT NULL DEFAULT 'open',
  CONSTRAINT pr_pkey PRIMARY KEY (repo, num),
  CONSTRAINT pr_repo_fkey FOREIGN KEY (repo) REFERENCES repo (slug)
);

CREATE TABLE commit_diff (
  repo text NOT NULL,
  sha text NOT NULL,
  diff text NOT NULL,
  fetched_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (repo, sha)
);

CREATE VIEW job_garbage AS
  SELECT j.repo, j.sha, j.dir, j.name
  FROM job j
  WHERE NOT EXISTS (
    SELECT 1 FROM pr p WHERE p.repo = j.repo AND p.head = j.sha AND p.state = 'open');

-- One pairing per call; the insert fires assignment_write, which calls it again.
CREATE FUNCTION resolve() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  garbage bigint;
  free_box text;
  queued record;
BEGIN
  SELECT count(*) INTO garbage FROM job_garbage;
  IF garbage > 0 THEN
    DELETE FROM job WHERE (repo, sha, dir, name) IN (SELECT * FROM job_garbage);
  END IF;
  SELECT id INTO free_box FROM box WHERE id NOT IN (SELECT box FROM assignment) LIMIT 1;
  SELECT repo, sha, dir, name INTO queued FROM job
  WHERE (repo, sha, dir, name) NOT IN (SELECT repo, sha, dir, name FROM assignment)
  ORDER BY length(dir) DESC LIMIT 1;
  IF free_box IS NULL OR queued.repo IS NULL THEN
    PERFORM pg_notify('state_wakeup', '');
  ELSE
    INSERT INTO assignment (repo, sha, dir, name, box)
    VALUES (queued.repo, queued.sha, queued.dir, queued.name, free_box)
    ON CONFLICT DO NOTHING;
  END IF;
  RETURN NULL;
END
$$;

CREATE FUNCTION notify_report() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('report', '');
  RETURN NULL;
END
$$;

CREATE TRIGGER pr_write AFTER INSERT OR DELETE OR UPDATE OF head ON pr
  FOR EACH STATEMENT EXECUTE FUNCTION resolve();
CREATE TRIGGER job_write AFTER INSERT OR UPDATE OR DELETE ON job
  FOR EACH STATEMENT EXECUTE FUNCTION resolve();
CREATE TRIGGER box_write AFTER INSERT OR DELETE ON box
  FOR EACH STATEMENT EXECUTE FUNCTION resolve();
CREATE TRIGGER assignment_write AFTER INSERT OR UPDATE OR DELETE ON assignment
  FOR EACH STATEMENT EXECUTE FUNCTION resolve();
CREATE TRIGGER result_write AFTER INSERT OR UPDATE OR DELETE ON result
  FOR EACH STATEMENT EXECUTE FUNCTION notify_report();

INSERT INTO migration (hash) VALUES ('3f2a9c');
INSERT INTO repo (name, slug, clone_url) VALUES
  ('web', 'web', 'https://example.invalid/acme/web.git'),
  ('api', 'api', 'https://example.invalid/acme/api.git');
INSERT INTO token (subject, token_hash) VALUES
  ('ada@example.com', 'hash-ada'),
  ('runner', 'hash-runner');
INSERT INTO pr (repo, num, head) VALUES ('web', 7, 'c0ffee');
INSERT INTO run (repo, sha, dir, name) VALUES ('web', 'c0ffee', '', 'test'), ('web', 'c0ffee', 'ui', 'lint');
INSERT INTO result (run_id, repo, sha, dir, name, elapsed_ms, state, descr)
  VALUES (1, 'web', 'c0ffee', '', 'test', 1200, 'success', '');
INSERT INTO job (repo, sha, dir, name, run_id) VALUES ('web', 'c0ffee', 'ui', 'lint', 2);
INSERT INTO commit_diff (repo, sha, diff) VALUES ('web', 'c0ffee', 'diff --git');
