#!/usr/bin/env bash
# The sign-in path in Debian's chromium, driven by playwright-core, on the whole stack: see
# browser/sign_in.mjs. Skipped (77) where chromium or npm is missing.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

cleanup() {
  e2e_stack_down
}
e2e_begin cleanup
if [ ! -x /usr/bin/chromium ] || ! command -v npm >/dev/null; then
  echo "no chromium or npm here" >&2
  exit 77
fi
(cd "$root/tests/e2e/browser" && npm install --no-audit --no-fund --silent >/dev/null) ||
  fail "npm install in tests/e2e/browser"
e2e_stack
u=$(e2e_unique)
email=web$u@example.com
env_file=$state/env
front=$(stack_env_get "$env_file" FARMER_URL)
e2e_sql -c "INSERT INTO account (external_id, email, name, active)
            VALUES ('local:$email', '$email', '', true)" >/dev/null

link() {
  local out
  out=$(DATABASE_URL=$(stack_env_get "$env_file" DATABASE_URL) \
    SECURE_KEY=$(stack_env_get "$env_file" SECURE_KEY) FARMER_URL=$front \
    "$KELVANE_BIN" login "$email") || fail "kelvane login: $out"
  printf '%s\n' "$out" | grep "^$front/login/confirm?code=" || fail "no link: $out"
}
first=$(link)
second=$(link)
node "$root/tests/e2e/browser/sign_in.mjs" "$front" "$first" "$second" || fail "in the browser"
