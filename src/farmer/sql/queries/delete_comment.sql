-- Only the comment's author may delete it; the change's activity time stays.
DELETE FROM comment WHERE id = $1 AND author_id = $2 RETURNING id
