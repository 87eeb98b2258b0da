#!/usr/bin/env bash
# The client's git set-up on the whole stack: `kelvane git setup` stores a token in git's
# credential helper, and from then on git reaches the farmer's repositories through the front
# web server with it, with no token in any URL; a wrong token stored the same way is refused.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

cleanup() {
  e2e_stack_down
}
e2e_begin cleanup
e2e_stack
u=$(e2e_unique)
repo=cli$u
kelvane=${KELVANE_BIN:-$(dirname "$0")/../../build/src/cmd/kelvane}

e2e_git_home

git_url=$(stack_env_get "$state/env" FARMER_GIT_URL)
base=$(printf '%s\n' "$git_url" | sed -E 's#^(https?://[^/]+).*#\1#')
token=$(e2e_token "cli$u@example.com" true)

# The token goes in on standard input and is read back from the helper.
printf '%s\n' "$token" | "$kelvane" git setup "$git_url/" >"$tmp/out" 2>"$tmp/err" ||
  fail "git setup: $(cat "$tmp/err")"
grep -qx "stored a token for $base in git's credential helper" "$tmp/out" ||
  fail "git setup said: $(cat "$tmp/out")"
[ "$(git config --global --get kelvane.url)" = "$base" ] || fail "kelvane.url not set to $base"
if grep -q "$token" "$tmp/out" "$tmp/err"; then fail "git setup printed the token"; fi

# git pushes and clones with it; the URLs carry no token.
work=$tmp/work
git init -q "$work"
echo hello >"$work/README"
git -C "$work" add README
git -C "$work" commit -q -m first
git -C "$work" push -q "$git_url/$repo.git" main 2>"$tmp/err" || fail "push: $(cat "$tmp/err")"
git clone -q "$git_url/$repo.git" "$tmp/clone" 2>"$tmp/err" || fail "clone: $(cat "$tmp/err")"
[ "$(cat "$tmp/clone/README")" = hello ] || fail "the clone has other content"

# The clone's origin is the farmer's: the client finds the farmer there, without a token.
(cd "$tmp/clone" && BROWSER=true "$kelvane" open "$repo-1") >"$tmp/out" 2>"$tmp/err" </dev/null ||
  fail "open: $(cat "$tmp/err")"
grep -qx "$base/change/$(printf '%s' "$repo" | tr '[:lower:]' '[:upper:]')-1" "$tmp/out" ||
  fail "open printed: $(cat "$tmp/out")"

# A token the farmer does not know, stored the same way, gets nowhere.
printf 'not-a-token\n' | "$kelvane" git setup "$git_url/" >/dev/null 2>&1 ||
  fail "git setup of a second token failed"
if git ls-remote "$git_url/$repo.git" >/dev/null 2>&1; then
  fail "ls-remote with an unknown token succeeded"
fi

e2e_end client_git_setup_test
