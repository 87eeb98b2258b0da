-- The row lock serialises concurrent allocations within one repository.
UPDATE repo SET change_seq = change_seq + 1 WHERE slug = $1 RETURNING change_seq
