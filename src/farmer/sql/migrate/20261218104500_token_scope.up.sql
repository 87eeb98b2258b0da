-- What a token may do: "git" clones and fetches (a runner's), "deploy" reports and reads deploys
-- (a deploying tool's), "all" everything its holder may. Tokens issued before scopes keep all.
BEGIN;
ALTER TABLE token ADD COLUMN IF NOT EXISTS scope text NOT NULL DEFAULT 'all';
ALTER TABLE token DROP CONSTRAINT IF EXISTS token_scope_check;
ALTER TABLE token ADD CONSTRAINT token_scope_check CHECK (scope IN ('git', 'deploy', 'all'));
COMMIT;
