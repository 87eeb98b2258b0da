BEGIN;
ALTER TABLE repo ADD COLUMN IF NOT EXISTS change_seq bigint NOT NULL DEFAULT 0;
-- Runners build the clone URL from the farmer's git URL and the slug.
ALTER TABLE repo DROP COLUMN IF EXISTS clone_url;

CREATE TABLE IF NOT EXISTS change (
  repo text NOT NULL,
  num bigint NOT NULL,
  title text NOT NULL DEFAULT '',
  body text NOT NULL DEFAULT '',
  branch text NOT NULL DEFAULT '',
  head text NOT NULL DEFAULT '',
  status text NOT NULL DEFAULT 'developing',
  author text NOT NULL DEFAULT '',
  assignee text NOT NULL DEFAULT '',
  pr bigint,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT change_pkey PRIMARY KEY (repo, num),
  CONSTRAINT change_repo_fkey FOREIGN KEY (repo) REFERENCES repo (slug),
  CONSTRAINT change_status
    CHECK (status IN ('developing', 'review', 'approved', 'merged', 'closed'))
);
CREATE UNIQUE INDEX IF NOT EXISTS index_change_on_repo_and_pr ON change (repo, pr)
  WHERE pr IS NOT NULL;
CREATE INDEX IF NOT EXISTS index_change_on_repo_and_status ON change (repo, status);
CREATE INDEX IF NOT EXISTS index_change_on_updated_at ON change (updated_at DESC);

CREATE TABLE IF NOT EXISTS comment (
  id bigserial PRIMARY KEY,
  repo text NOT NULL,
  num bigint NOT NULL,
  author text NOT NULL DEFAULT '',
  body text NOT NULL,
  approved boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT comment_repo_num_fkey FOREIGN KEY (repo, num) REFERENCES change (repo, num)
    ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS index_comment_on_repo_and_num ON comment (repo, num);

CREATE TABLE IF NOT EXISTS event (
  id bigserial PRIMARY KEY,
  repo text NOT NULL,
  num bigint NOT NULL,
  actor text NOT NULL DEFAULT '',
  kind text NOT NULL,
  detail text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT event_repo_num_fkey FOREIGN KEY (repo, num) REFERENCES change (repo, num)
    ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS index_event_on_repo_and_num ON event (repo, num, created_at);
COMMIT;
