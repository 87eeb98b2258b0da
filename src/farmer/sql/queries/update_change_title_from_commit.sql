-- Guarded by the head the title was computed for, so a later push's title wins.
UPDATE change
SET title = $3, body = $4, updated_at = now()
WHERE repo = $1 AND num = $2 AND head = $5
