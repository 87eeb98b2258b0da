-- Rewrites could leave several rows for one head; the newest physical row is the one kept.
BEGIN;
DELETE FROM check_expectation a
USING check_expectation b
WHERE a.repo = b.repo AND a.sha = b.sha AND a.ctid < b.ctid;

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint
                 WHERE conrelid = 'check_expectation'::regclass AND contype = 'p') THEN
    ALTER TABLE check_expectation ADD CONSTRAINT check_expectation_pkey PRIMARY KEY (repo, sha);
  END IF;
END
$$;
COMMIT;
