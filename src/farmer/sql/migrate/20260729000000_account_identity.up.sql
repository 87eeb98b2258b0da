-- Authors and token holders become accounts instead of free text. A service (such as the
-- runner) is an account without a profile. Free-text identities are matched to accounts by
-- email (a bare address or the address in "Name <address>") or else by name; a token holder
-- that matches nobody gets a profile-less account of its own.
BEGIN;
ALTER TABLE account ALTER COLUMN profile_id DROP NOT NULL;
DROP INDEX IF EXISTS index_account_on_email;
CREATE UNIQUE INDEX index_account_on_email ON account (lower(email)) WHERE email <> '';
CREATE UNIQUE INDEX IF NOT EXISTS index_account_on_name ON account (name)
  WHERE profile_id IS NULL;

ALTER TABLE token ADD COLUMN IF NOT EXISTS account_id bigint;
ALTER TABLE change ADD COLUMN IF NOT EXISTS author_id bigint;
ALTER TABLE comment ADD COLUMN IF NOT EXISTS author_id bigint;

CREATE FUNCTION pg_temp.identity_account(who text) RETURNS bigint LANGUAGE sql STABLE AS $$
  SELECT a.id
  FROM account a
  WHERE who <> ''
    AND (lower(a.email) = lower(trim(who))
         OR lower(a.email) = lower(substring(who FROM '<([^>]+)>'))
         OR a.name = trim(who))
  ORDER BY a.email <> '' DESC, a.id
  LIMIT 1
$$;

DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.columns
             WHERE table_schema = current_schema() AND table_name = 'token'
               AND column_name = 'subject') THEN
    INSERT INTO account (profile_id, email, name)
    SELECT DISTINCT NULL::text, '', trim(t.subject)
    FROM token t
    WHERE t.account_id IS NULL AND pg_temp.identity_account(t.subject) IS NULL
    ON CONFLICT DO NOTHING;
    UPDATE token SET account_id = pg_temp.identity_account(subject) WHERE account_id IS NULL;
  END IF;
  IF EXISTS (SELECT 1 FROM information_schema.columns
             WHERE table_schema = current_schema() AND table_name = 'change'
               AND column_name = 'author') THEN
    UPDATE change SET author_id = pg_temp.identity_account(author) WHERE author_id IS NULL;
  END IF;
  IF EXISTS (SELECT 1 FROM information_schema.columns
             WHERE table_schema = current_schema() AND table_name = 'comment'
               AND column_name = 'author') THEN
    UPDATE comment SET author_id = pg_temp.identity_account(author) WHERE author_id IS NULL;
  END IF;
END
$$;

ALTER TABLE token ALTER COLUMN account_id SET NOT NULL;
ALTER TABLE token DROP CONSTRAINT IF EXISTS token_account_id_fkey;
ALTER TABLE token ADD CONSTRAINT token_account_id_fkey
  FOREIGN KEY (account_id) REFERENCES account (id);
CREATE INDEX IF NOT EXISTS index_token_on_account_id ON token (account_id);
ALTER TABLE change DROP CONSTRAINT IF EXISTS change_author_id_fkey;
ALTER TABLE change ADD CONSTRAINT change_author_id_fkey
  FOREIGN KEY (author_id) REFERENCES account (id);
ALTER TABLE comment DROP CONSTRAINT IF EXISTS comment_author_id_fkey;
ALTER TABLE comment ADD CONSTRAINT comment_author_id_fkey
  FOREIGN KEY (author_id) REFERENCES account (id);

ALTER TABLE token DROP COLUMN IF EXISTS subject;
ALTER TABLE change DROP COLUMN IF EXISTS author;
ALTER TABLE comment DROP COLUMN IF EXISTS author;
COMMIT;
