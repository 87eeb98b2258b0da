-- A null field keeps its value.
UPDATE change
SET title = COALESCE($3::text, title),
    body = COALESCE($4::text, body),
    status = COALESCE($5::text, status),
    updated_at = now()
WHERE repo = $1 AND num = $2
