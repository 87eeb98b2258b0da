SELECT EXISTS (SELECT 1 FROM box WHERE last_seen_at < now() - $1::interval)
