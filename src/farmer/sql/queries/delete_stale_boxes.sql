-- Their assignments go by cascade, so their jobs return to the queue.
DELETE FROM box WHERE last_seen_at < now() - $1::interval
