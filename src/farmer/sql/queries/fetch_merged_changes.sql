SELECT num, merge_sha, title
FROM change
WHERE repo = $1 AND status = $2 AND merge_sha <> ''
ORDER BY num
