-- Every account without a profile must be a service. A leftover profile-less account that
-- stands for a person (a git identity a token holder was known by) is merged into that
-- person's account, found by email or by name: its changes and comments move over, and its
-- tokens and the row itself go. Anything that cannot be merged stops the migration, to be
-- resolved by hand.
BEGIN;
CREATE TEMP TABLE account_merge ON COMMIT DROP AS
SELECT l.id AS legacy_id, min(p.id) AS account_id
FROM account l
JOIN account p ON p.profile_id IS NOT NULL
  AND (lower(p.email) = lower(l.name) OR lower(p.name) = lower(l.name))
WHERE l.profile_id IS NULL AND NOT l.service AND l.name <> ''
GROUP BY l.id
HAVING count(DISTINCT p.id) = 1;

UPDATE change c SET author_id = m.account_id FROM account_merge m WHERE c.author_id = m.legacy_id;
UPDATE comment c SET author_id = m.account_id FROM account_merge m WHERE c.author_id = m.legacy_id;
DELETE FROM token t USING account_merge m WHERE t.account_id = m.legacy_id;
DELETE FROM account a USING account_merge m WHERE a.id = m.legacy_id;

DO $$
DECLARE
  left_over text;
BEGIN
  SELECT string_agg(quote_literal(name), ', ' ORDER BY name) INTO left_over
  FROM account WHERE profile_id IS NULL AND NOT service;
  IF left_over IS NOT NULL THEN
    RAISE EXCEPTION 'accounts without a profile that are not services: %', left_over
      USING HINT = 'merge them into their owners'' accounts or mark them as services';
  END IF;
END
$$;

ALTER TABLE account DROP CONSTRAINT IF EXISTS account_service_profile;
ALTER TABLE account ADD CONSTRAINT account_service_profile
  CHECK (profile_id IS NOT NULL OR service);
COMMIT;
