-- The head is the commit the merge checked and squashed, whatever a push made of it meanwhile.
-- No row back: the change no longer has the expected status.
UPDATE change
SET status = $4, merge_sha = $3, head = $6, updated_at = now()
WHERE repo = $1 AND num = $2 AND status = $5
RETURNING num
