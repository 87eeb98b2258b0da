-- API use alone tells that the holder has installed the command-line client.
BEGIN;
ALTER TABLE token ADD COLUMN IF NOT EXISTS last_api_at timestamptz;
COMMIT;
