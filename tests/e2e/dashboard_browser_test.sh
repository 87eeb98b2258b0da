#!/usr/bin/env bash
# The dashboard in Debian's chromium on the whole stack, with one runner and the command-line
# client: an operator registers repos, adds a service, issues and revokes a token, activates a
# person and sets a commit convention from the settings page; a change is pushed, refused by
# the convention, merged, and deployed through the API; home, the repo page and the deploy
# page show it, home without a reload; a repo is removed through its form. See
# browser/dashboard.mjs. With SCREENSHOTS=DIR the pages are photographed there. Skipped (77)
# where chromium or npm is missing.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

cleanup() {
  [ -n "${state:-}" ] && stack_runners_stop "$state"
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
slug=dash$u
kelvane=${KELVANE_BIN:-$root/build/src/cmd/kelvane}
[ -x "$kelvane" ] || { echo "no kelvane at $kelvane" >&2; exit 1; }
env_file=$state/env
front=$(stack_env_get "$env_file" FARMER_URL)
git_url=$(stack_env_get "$env_file" FARMER_GIT_URL)

e2e_git_home

# The operator, a person waiting to be let in, and the developer's token for the client.
email=ops$u@example.com
e2e_sql -c "INSERT INTO account (external_id, email, name, active)
            VALUES ('local:$email', '$email', 'Ops $u', true)" >/dev/null
e2e_sql -c "INSERT INTO account (external_id, email, name, active)
            VALUES ('local:new$u@example.com', 'new$u@example.com', 'Newcomer $u', false)" \
  >/dev/null
dev_token=$(e2e_token "dev$u@example.com" true)
link=$(DATABASE_URL=$(stack_env_get "$env_file" DATABASE_URL) \
  SECURE_KEY=$(stack_env_get "$env_file" SECURE_KEY) FARMER_URL=$front \
  "$kelvane" login "$email") || fail "kelvane login: $link"
link=$(printf '%s\n' "$link" | grep "^$front/login/confirm?code=") || fail "no link: $link"

# The GitHub mirrors the settings form registers: one kept, one removed.
for name in "$slug" "gone$u"; do
  mkdir -p "$github/acme"
  git init -q --bare -b main "$github/acme/$name.git"
done
seed=$tmp/seed
git init -q "$seed"
echo base >"$seed/README"
git -C "$seed" add README
git -C "$seed" commit -q -m "the first commit"
git -C "$seed" push -q "$github/acme/$slug.git" main
git -C "$seed" push -q "$github/acme/gone$u.git" main

printf '%s\n' "$dev_token" | "$kelvane" git setup "$git_url/" >"$tmp/setup.out" 2>&1 ||
  fail "git setup: $(cat "$tmp/setup.out")"
stack_runner_start "$state" 1 || fail "the runner did not start"

KELVANE="$kelvane" DEV_TOKEN=$dev_token SLUG=$slug GONE=gone$u GIT_URL=$git_url \
  WORK=$tmp/work node "$root/tests/e2e/browser/dashboard.mjs" "$front" "$link" ||
  fail "in the browser"
e2e_end dashboard_browser_test tail -n 40 "$state/log/farmer.log"
