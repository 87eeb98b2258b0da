-- How many checks a head's Checkfiles named, so the merge gate can tell a head that earned
-- none from one nobody has read. Existing open heads count the checks seen for them so far.
BEGIN;
CREATE TABLE IF NOT EXISTS check_expectation (
  repo text NOT NULL,
  sha text NOT NULL,
  count int NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT check_expectation_repo_fkey FOREIGN KEY (repo) REFERENCES repo (slug)
);

INSERT INTO check_expectation (repo, sha, count)
SELECT h.repo, h.head,
       (SELECT count(*)
        FROM (SELECT r.dir, r.name FROM result r WHERE r.repo = h.repo AND r.sha = h.head
              UNION
              SELECT j.dir, j.name FROM job j WHERE j.repo = h.repo AND j.sha = h.head) checks)
FROM (SELECT DISTINCT c.repo, c.head
      FROM change c
      WHERE c.status = 'developing' AND c.head <> '') h
WHERE NOT EXISTS (
  SELECT 1 FROM check_expectation e WHERE e.repo = h.repo AND e.sha = h.head);
COMMIT;
