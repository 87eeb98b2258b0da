-- The lock makes two concurrent pushes agree on which one was first.
WITH prev AS (
  SELECT repo, num, head
  FROM change
  WHERE repo = $1 AND branch = $2 AND status = $4
  FOR UPDATE
)
UPDATE change c
SET head = $3, updated_at = now()
FROM prev
WHERE c.repo = prev.repo AND c.num = prev.num
RETURNING c.num, prev.head = '' AS first_push
