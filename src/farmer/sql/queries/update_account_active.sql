-- Refused (no row) for a service, for no change, and for deactivating the last active
-- operator. The active operators are locked first: two operators deactivating each other at
-- once would otherwise each see the other still active and leave nobody able to sign in.
WITH operators AS (
  SELECT id FROM account WHERE active AND NOT service ORDER BY id FOR UPDATE
)
UPDATE account
SET active = $2::boolean
WHERE id = $1 AND NOT service AND active <> $2::boolean
  AND ($2::boolean OR EXISTS (SELECT 1 FROM operators o WHERE o.id <> $1))
RETURNING id, email, name, active, service
