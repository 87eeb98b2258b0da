-- Only the comment's author may rewrite it; no row back means gone or not theirs.
WITH edited AS (
  UPDATE comment
  SET body = $3, edited_at = now()
  WHERE id = $1 AND author_id = $2
  RETURNING repo, num, created_at, edited_at
), touched AS (
  UPDATE change c
  SET updated_at = now()
  FROM edited e
  WHERE c.repo = e.repo AND c.num = e.num
)
SELECT created_at, edited_at FROM edited
