SELECT num
FROM change
WHERE repo = $1 AND head = $2
ORDER BY updated_at DESC, num DESC
LIMIT 1
