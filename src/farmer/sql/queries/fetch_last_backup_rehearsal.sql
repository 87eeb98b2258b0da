SELECT max(ran_at) FROM backup_rehearsal
