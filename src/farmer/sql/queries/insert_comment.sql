-- The review gate: anyone may comment on a change without a head and its author always may;
-- anyone else must have read the current head. The change row is locked so a concurrent push
-- cannot move the head between the check and the insert. No row back means refused.
WITH target AS (
  SELECT c.repo, c.num,
         CASE WHEN c.head = '' OR c.author_id = $3 THEN NULL ELSE $5::text END AS reviewed_sha
  FROM change c
  WHERE c.repo = $1 AND c.num = $2
    AND (c.head = '' OR c.author_id = $3 OR ($5::text <> '' AND $5::text = c.head))
  FOR UPDATE
), inserted AS (
  INSERT INTO comment (repo, num, author_id, body, reviewed_sha)
  SELECT repo, num, $3, $4, reviewed_sha FROM target
  RETURNING id, repo, num, created_at, reviewed_sha
), touched AS (
  UPDATE change c
  SET updated_at = now()
  FROM inserted i
  WHERE c.repo = i.repo AND c.num = i.num
)
SELECT id, created_at, COALESCE(reviewed_sha, '') FROM inserted
