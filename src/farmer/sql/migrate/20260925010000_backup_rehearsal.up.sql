BEGIN;
CREATE TABLE IF NOT EXISTS backup_rehearsal (
  id bigserial PRIMARY KEY,
  ran_at timestamptz NOT NULL DEFAULT now(),
  repo text NOT NULL,
  key text NOT NULL DEFAULT '',
  bytes bigint NOT NULL DEFAULT 0,
  ok boolean NOT NULL,
  detail text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS index_backup_rehearsal_on_ran_at ON backup_rehearsal (ran_at DESC);
COMMIT;
