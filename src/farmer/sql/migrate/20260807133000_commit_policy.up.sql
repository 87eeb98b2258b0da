-- The shared commit conventions: one row at most.
BEGIN;
CREATE TABLE IF NOT EXISTS commit_policy (
  id int NOT NULL DEFAULT 1,
  pattern text NOT NULL DEFAULT '',
  conventions text NOT NULL DEFAULT '',
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT commit_policy_pkey PRIMARY KEY (id),
  CONSTRAINT commit_policy_id_check CHECK (id = 1)
);
COMMIT;
