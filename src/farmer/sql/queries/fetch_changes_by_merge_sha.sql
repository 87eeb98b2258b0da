SELECT num, merge_sha, title, body
FROM change
WHERE repo = $1 AND status = $2 AND merge_sha = ANY ($3::text[])
ORDER BY num
