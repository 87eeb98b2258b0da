-- The change a branch followed last, among those no longer open.
SELECT num, status
FROM change
WHERE repo = $1 AND branch = $2 AND status <> 'in progress'
ORDER BY updated_at DESC, num DESC
LIMIT 1
