-- Every change with the given status that follows a branch, by repo.
SELECT repo, num, branch, head
FROM change
WHERE status = $1 AND branch <> ''
ORDER BY repo, num
