-- A null field keeps its value. A new status is written only over an open change, so a close
-- that races a merge leaves the merged change as it is (no row is updated).
UPDATE change
SET title = COALESCE($3::text, title),
    body = COALESCE($4::text, body),
    status = COALESCE($5::text, status),
    updated_at = now()
WHERE repo = $1 AND num = $2
  AND ($5::text IS NULL OR status = 'in progress')
