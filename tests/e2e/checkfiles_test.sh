#!/usr/bin/env bash
# Checkfiles that cannot be read, on the whole stack with a runner: a push with a syntax error,
# a symbolic link and a gitlink named Checkfile beside a good one prints each error on the
# pusher's terminal, queues the good one, and `show --wait`, `check` and `merge` name the
# errors; a directory whose name has a control character is an error too and never reaches a
# box, whose other checks go on; a push touching 20,000 directories with long names queues the
# root's check.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

cleanup() {
  [ -n "${state:-}" ] && stack_runners_stop "$state"
  # A shared stack gets its runners back for the tests after this one.
  if [ "${E2E_OWN_STACK:-0}" = 0 ] && [ -n "${state:-}" ]; then
    stack_runners_start "$state" >/dev/null 2>&1 || true
  fi
  e2e_stack_down
}
e2e_begin cleanup
e2e_stack
# This test reads what a push queued before any runner takes it.
stack_runners_stop "$state"
u=$(e2e_unique)
slug=cf$u
kelvane=${KELVANE_BIN:-$root/build/src/cmd/kelvane}
[ -x "$kelvane" ] || { echo "no kelvane at $kelvane" >&2; exit 1; }

e2e_git_home

e2e_settings
token=$(e2e_token "cf$u@example.com" true)

# saw NAME TEXT: whether the command NAME printed the line TEXT (fixed text) anywhere.
saw() { grep -qF -- "$2" "$tmp/$1.out" "$tmp/$1.err"; }
sql() { e2e_sql "$@"; }

# The project's mirror, with a root Checkfile, and the developer's clone of it.
e2e_mirror "$slug" Checkfile 'root: echo root-ok'
e2e_client_setup "$token"
cd "$HOME/$slug"
run add repo add "$slug" || fail "repo add: $(say add)"

# new_change: a new change's worktree; cds into it.
new_change() {
  cd "$HOME/$slug"
  run checkout checkout || fail "checkout: $(say checkout)"
  cd "$(cat "$tmp/checkout.out")" || { fail "no worktree"; e2e_end checkfiles_test; }
}
# push NAME: commits what is staged and pushes; the push's terminal in $tmp/NAME.out/.err.
push() {
  git commit -q -m "$1"
  git push >"$tmp/$1.out" 2>"$tmp/$1.err" </dev/null || fail "push $1: $(say "$1")"
}
# remote_line NAME TEXT: the push NAME printed TEXT as a line of the farmer's (git pads them).
remote_line() {
  sed 's/ *$//' "$tmp/$1.err" | grep -qxF -- "remote: $2" ||
    fail "push $1 did not print '$2': $(say "$1")"
}
# wait_result SHA NAME: the state of the check's result, once there is one (60 s at most).
wait_result() {
  local st
  for _ in $(seq 1 600); do
    st=$(sql -c "SELECT state FROM result WHERE repo = '$slug' AND sha = '$1' AND name = '$2'")
    [ -n "$st" ] && break
    sleep 0.1
  done
  echo "$st"
}

# A syntax error, a symbolic link and a gitlink named Checkfile, beside a good Checkfile.
new_change
broken=$(basename "$PWD")
mkdir web lnk sub api
printf 'lint: echo lint\n\nunit-test: echo x\n' >web/Checkfile
ln -s ../Checkfile lnk/Checkfile
printf 'api: echo api-ok\n' >api/Checkfile
echo x >sub/README
git add -A
git update-index --add --cacheinfo "160000,$(git rev-parse HEAD),sub/Checkfile"
push broken
head=$(git rev-parse HEAD)
remote_line broken "web/Checkfile:3: bad line: unit-test: echo x"
remote_line broken "lnk/Checkfile: Checkfile is a symbolic link; it must be a file"
remote_line broken "sub/Checkfile: Checkfile is a submodule; it must be a file"
# No runner yet: the good Checkfiles' jobs wait queued, the errors are recorded.
# (A runner left by an earlier test of the shared stack may have run them already.)
jobs=$(sql -c "SELECT string_agg(c, ',' ORDER BY c) FROM (
                 SELECT dir || ' ' || name AS c FROM job WHERE repo = '$slug' AND sha = '$head'
                 UNION SELECT dir || ' ' || name FROM result
                 WHERE repo = '$slug' AND sha = '$head' AND name <> 'Checkfile') q")
[ "$jobs" = "/ root,/api api" ] || fail "queued for the broken head: $jobs"
errors=$(sql -c "SELECT string_agg(dir || ' ' || name || ' ' || state, ',' ORDER BY dir)
                 FROM result WHERE repo = '$slug' AND sha = '$head' AND name = 'Checkfile'")
[ "$errors" = "/lnk Checkfile error,/sub Checkfile error,/web Checkfile error" ] ||
  fail "errors recorded for the broken head: $errors"

stack_runner_start "$state" 1 || fail "the runner did not start"
run wait1 show --wait --timeout 90s && fail "show --wait on broken Checkfiles succeeded: $(say wait1)"
saw wait1 "web/Checkfile" || fail "show --wait does not name web/Checkfile: $(say wait1)"
run show1 show || true
for name in lnk/Checkfile sub/Checkfile web/Checkfile; do
  saw show1 "$name" || fail "show does not list $name: $(say show1)"
done
run check1 check web/Checkfile && fail "check of a broken Checkfile succeeded: $(say check1)"
grep -qxF "web/Checkfile:3: bad line: unit-test: echo x" "$tmp/check1.out" ||
  fail "check web/Checkfile printed: $(say check1)"
run merge1 merge && fail "a change with broken Checkfiles merged: $(say merge1)"
saw merge1 "$broken failed on lnk/Checkfile, sub/Checkfile, web/Checkfile" ||
  fail "the merge refusal does not name the broken Checkfiles: $(say merge1)"
# The good ones ran.
for name in root api; do
  st=$(wait_result "$head" "$name")
  [ "$st" = success ] || fail "check $name of the broken head: '$st'"
done

# A directory whose name has a control character: an error, never a job; the box goes on with
# the other checks.
new_change
odd=$(printf 'a\001b')
mkdir "$odd"
printf 'odd: echo odd\n' >"$odd/Checkfile"
git add -A
push control
head=$(git rev-parse HEAD)
remote_line control "a\\x01b/Checkfile: its directory's name has a control character or is not UTF-8, which no box can report back; rename the directory"
n=$(sql -c "SELECT count(*) FROM run WHERE dir ~ '[[:cntrl:]]'")
[ "$n" = 0 ] || fail "$n runs with a control character in their directory"
run wait2 show --wait --timeout 90s && fail "show --wait on a control character succeeded: $(say wait2)"
saw wait2 'a\x01b/Checkfile' || fail "show --wait does not name the directory: $(say wait2)"
st=$(wait_result "$head" root)
[ "$st" = success ] || fail "the root check beside a control character: '$st'"
if grep -q '400 POST' "$state/log/runner-1.log"; then
  fail "the box was refused: $(grep '400 POST' "$state/log/runner-1.log" | head -n 3)"
fi

# Closing a change while its check runs withdraws its jobs: the box stops the check, which
# stores no result, and nothing of the change stays queued.
new_change
mkdir hold
printf 'hold: echo started; sleep 123.4567; echo finished\n' >hold/Checkfile
git add -A
push holding
head=$(git rev-parse HEAD)
began() { grep -qF "{$slug $head /hold hold} begin running job" "$state/log/runner-1.log"; }
for _ in $(seq 1 600); do began && break; sleep 0.1; done
began || fail "the held check did not start: $(tail -n 5 "$state/log/runner-1.log")"
run close1 close || fail "close: $(say close1)"
for _ in $(seq 1 100); do
  pgrep -f 'sleep 123[.]4567' >/dev/null || break
  sleep 0.1
done
pgrep -f 'sleep 123[.]4567' >/dev/null && fail "the closed change's check still runs"
n=$(sql -c "SELECT count(*) FROM job WHERE repo = '$slug' AND sha = '$head'")
[ "$n" = 0 ] || fail "$n jobs of the closed change left"
sleep 1
st=$(sql -c "SELECT state FROM result WHERE repo = '$slug' AND sha = '$head' AND name = 'hold'")
[ -z "$st" ] || fail "the withdrawn check stored a result: $st"

# 20,000 directories with long names in one commit, written straight into the index.
new_change
blob=$(echo wide | git hash-object -w --stdin)
long=$(printf 'd%.0s' $(seq 1 150))
seq 1 20000 | sed "s|.*|100644 $blob\t$long&/f|" | git update-index --add --index-info
push wide
head=$(git rev-parse HEAD)
grep -q "remote: kelvane: .*/change/" "$tmp/wide.err" || fail "push wide: no change line: $(say wide)"
run wait3 show --wait --timeout 120s || fail "show --wait on the wide push: $(say wait3)"
st=$(sql -c "SELECT state FROM result WHERE repo = '$slug' AND sha = '$head' AND name = 'root'")
[ "$st" = success ] || fail "the root check of the wide push: '$st'"

# The changes end here, so that nothing of this test stays queued on the shared stack, nor its
# 20,000 directories in the runner's clone.
stack_runners_stop "$state"
rm -rf "$state/runner-home/runner/1/ws/src/$slug"
sql -c "UPDATE change SET status = 'closed' WHERE repo = '$slug' AND status = 'in progress'" \
  >/dev/null

e2e_end checkfiles_test tail -n 40 "$state/log/farmer.log" "$state/log/runner-1.log"
