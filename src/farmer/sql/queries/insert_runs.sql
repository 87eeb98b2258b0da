INSERT INTO run (repo, sha, dir, name)
SELECT $1::text, $2::text, $3::text, t.name
FROM unnest($4::text[]) WITH ORDINALITY AS t(name, i)
ORDER BY t.i
RETURNING name, id
