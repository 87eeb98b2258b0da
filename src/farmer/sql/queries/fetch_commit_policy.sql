SELECT pattern, conventions FROM commit_policy WHERE id = 1
