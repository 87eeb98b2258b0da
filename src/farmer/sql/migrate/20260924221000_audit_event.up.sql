BEGIN;
CREATE TABLE IF NOT EXISTS audit_event (
  id bigserial PRIMARY KEY,
  occurred_at timestamptz NOT NULL DEFAULT now(),
  actor text NOT NULL,
  action text NOT NULL,
  target text NOT NULL,
  location text NOT NULL DEFAULT '',
  user_agent text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS index_audit_event_on_occurred_at ON audit_event (occurred_at DESC);
COMMIT;
