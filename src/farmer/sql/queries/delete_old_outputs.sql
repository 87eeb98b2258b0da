DELETE FROM output o
USING result r
WHERE r.run_id = o.run_id AND r.created_at < now() - interval '30 days'
