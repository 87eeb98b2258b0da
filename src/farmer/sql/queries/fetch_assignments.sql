SELECT box, repo, sha, dir, name FROM assignment ORDER BY box
