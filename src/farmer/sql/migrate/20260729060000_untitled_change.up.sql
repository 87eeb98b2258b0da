-- An untitled change holds the empty string, like every other unset text.
BEGIN;
UPDATE change SET title = '' WHERE title = 'Untitled';
COMMIT;
