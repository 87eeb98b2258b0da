-- Only a new box runs an assignment pass; a ping of a known one just refreshes it.
INSERT INTO box (id, host) VALUES ($1, $2)
ON CONFLICT (id) DO UPDATE SET host = EXCLUDED.host, last_seen_at = now()
