BEGIN;
CREATE TABLE IF NOT EXISTS person (
  id bigserial PRIMARY KEY,
  profile_id text NOT NULL,
  email text NOT NULL,
  name text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now(),
  last_login_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT person_profile_id_key UNIQUE (profile_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS index_person_on_email ON person (lower(email));
COMMIT;
