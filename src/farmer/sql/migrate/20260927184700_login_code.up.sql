-- The spent set of sign-in codes, so each works once.
BEGIN;
CREATE TABLE IF NOT EXISTS login_code (
  code_hash text PRIMARY KEY,
  expires_at timestamptz NOT NULL
);
COMMIT;
