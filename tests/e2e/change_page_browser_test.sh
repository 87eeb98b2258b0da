#!/usr/bin/env bash
# The change page and the check page in Debian's chromium on the whole stack with a runner:
# see browser/change_page.mjs. A developer's terminal makes the change, pushes, comments and
# merges a second change that conflicts; the browser watches the pages follow without reloads,
# and then walks the same pages with script off. With KELVANE_SHOTS=DIR the pages are also
# photographed there. Skipped (77) where chromium or npm is missing.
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
slug=page$u
email=page$u@example.com
kelvane=${KELVANE_BIN:-$root/build/src/cmd/kelvane}
[ -x "$kelvane" ] || { echo "no kelvane at $kelvane" >&2; exit 1; }

e2e_git_home

env_file=$state/env
front=$(stack_env_get "$env_file" FARMER_URL)
git_url=$(stack_env_get "$env_file" FARMER_GIT_URL)
token=$(e2e_token "$email" true)


# The project's mirror and the developer's clone of it.
e2e_mirror "$slug"

stack_runner_start "$state" 1 || fail "the runner did not start"
e2e_client_setup "$token"
cd "$HOME/$slug"
"$kelvane" repo add "$slug" >"$tmp/add.out" 2>"$tmp/add.err" || fail "repo add: $(say add)"

# new_change NAME: a new change in a worktree of its own; prints the worktree.
new_change() {
  (cd "$HOME/$slug" && "$kelvane" checkout) >"$tmp/$1.out" 2>"$tmp/$1.err" </dev/null ||
    fail "checkout: $(say "$1")"
  cat "$tmp/$1.out"
}
wt_a=$(new_change checkout_a)
wt_b=$(new_change checkout_b)
id_a=$(basename "$wt_a")
[[ $id_a =~ ^[A-Z0-9_-]+-[0-9A-Z]+$ ]] || { fail "checkout printed $wt_a"; e2e_end change_page_browser_test; }

# The steps the browser asks the terminal to take, each a script of its own.
steps=$tmp/steps
mkdir -p "$steps"
cat >"$steps/push" <<STEP
#!/usr/bin/env bash
set -e
cd "$wt_a"
cat >Checkfile <<'CF'
fast: echo fast ok
slow: for i in 1 2 3 4 5 6 7 8; do echo "line \$i"; sleep 1; done
flaky: if [ -e \$HOME/bin/.flaky-$u ]; then echo "passed this time"; else touch \$HOME/bin/.flaky-$u; echo "first try fails"; exit 1; fi
CF
printf 'from change a\n' >change.txt
cat >main.go <<'GO'
package main

import "fmt"

// main prints the answer.
func main() {
	fmt.Println("the answer is", 42)
}
GO
git add -A
git commit -q -m "the change" -m "A longer description
over two lines."
git push -q 2>/dev/null
git rev-parse HEAD
STEP
cat >"$steps/comment" <<STEP
#!/usr/bin/env bash
set -e
cd "$wt_a"
echo "\$1" | "$kelvane" comment >/dev/null 2>&1
STEP
cat >"$steps/conflict" <<STEP
#!/usr/bin/env bash
# Change b adds change.txt too and merges first: change a now conflicts with main.
set -e
cd "$wt_b"
printf 'fast: echo ok\n' >Checkfile
printf 'from change b\n' >change.txt
git add -A
git commit -q -m "the other change"
git push -q 2>/dev/null
"$kelvane" show --wait --timeout 120s >/dev/null 2>&1
"$kelvane" merge >/dev/null 2>&1
STEP
chmod +x "$steps"/*

link() {
  local out
  out=$(DATABASE_URL=$(stack_env_get "$env_file" DATABASE_URL) \
    SECURE_KEY=$(stack_env_get "$env_file" SECURE_KEY) FARMER_URL=$front \
    "$kelvane" login "$email") || fail "kelvane login: $out"
  printf '%s\n' "$out" | grep "^$front/login/confirm?code=" || fail "no link: $out"
}
node "$root/tests/e2e/browser/change_page.mjs" "$front" "$(link)" "$id_a" "$steps" \
  "${KELVANE_SHOTS:-}" || fail "in the browser"

e2e_end change_page_browser_test tail -n 40 "$state/log/farmer.log" "$state/log/runner-1.log"
