#!/usr/bin/env bash
# Changes on the whole stack (PostgreSQL, the farmer, nginx, fcgiwrap, git's HTTP backend): a
# repo created by a push, a change created through the change store (as the API will), then
# pushes of its branch through the front web server. The pusher sees the change's address from
# the hook; the head moves; the first single-commit push titles the change; only the Checkfiles
# of the touched directories and their ancestors queue jobs; the same head pushed again queues
# nothing new; a new head withdraws the old head's jobs; a Checkfile with a syntax error queues
# nothing for itself and records no expectation.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

cleanup() {
  # A shared stack gets its runners back for the tests after this one.
  if [ "${E2E_OWN_STACK:-0}" = 0 ] && [ -n "${state:-}" ]; then
    stack_runners_start "$state" >/dev/null 2>&1 || true
  fi
  e2e_stack_down
}
e2e_begin cleanup
e2e_stack
# This test reads what each push queued: no runner may take the jobs meanwhile.
stack_runners_stop "$state"
create_change=${KELVANE_CREATE_CHANGE:-$root/build/tests/e2e/e2e_create_change}
[ -x "$create_change" ] || { echo "no change creator at $create_change" >&2; exit 1; }
# Names of this run's own: the stack and its database may be shared with other tests.
u=$(e2e_unique)
slug=proj$u

e2e_git_config

env_file=$state/env
front=$(stack_env_get "$env_file" FARMER_URL)
git_url=$(stack_env_get "$env_file" FARMER_GIT_URL)
db=$(stack_env_get "$env_file" DATABASE_URL)
git_root=$(stack_env_get "$env_file" GIT_ROOT)
log=$state/log/farmer.log

sql() { e2e_sql "$@"; }
token=$(e2e_token "ann$u@example.com" true)
remote="http://kelvane:$token@${git_url#http://}/$slug.git"

expectation() { sql -c "SELECT count FROM check_expectation WHERE repo = '$slug' AND sha = '$1'"; }
has_expectation() { [ -n "$(expectation "$1")" ]; }
# jobs SHA: "dir name" of the commit's queued jobs, one a line, sorted.
jobs() { sql -c "SELECT dir || ' ' || name FROM job WHERE repo = '$slug' AND sha = '$1' ORDER BY 1"; }
runs() { sql -c "SELECT name || '=' || run_id FROM job WHERE repo = '$slug' AND sha = '$1' ORDER BY 1"; }

# The repo, created by its first push, with Checkfiles at the root, in a/ and in b/.
work=$tmp/work
git init -q "$work"
mkdir -p "$work/a" "$work/b" "$work/docs"
printf 'lint: true\n' >"$work/Checkfile"
printf 'unit: true\nvet: true\n' >"$work/a/Checkfile"
printf 'build: true\n' >"$work/b/Checkfile"
echo a >"$work/a/x.txt"
echo b >"$work/b/y.txt"
echo d >"$work/docs/readme"
git -C "$work" add -A
git -C "$work" commit -q -m "begin"
git -C "$work" push "$remote" main 2>"$tmp/err" || fail "first push: $(cat "$tmp/err")"
grep -q "^remote: kelvane: registered $slug. Add a Checkfile to gate changes on it." "$tmp/err" ||
  fail "first push: no registration line in $(cat "$tmp/err")"

# A change, created as the API will create it: its branch at the base branch's tip.
change=$("$create_change" "$db" "$git_root" "$slug") || fail "creating the change"
[ "$change" = "${slug^^}-1" ] || fail "change id $change, want ${slug^^}-1"
git -C "$work" fetch -q "$remote" "$change"
git -C "$work" checkout -q -b "$change" FETCH_HEAD
[ "$(git -C "$work" rev-parse HEAD)" = "$(git -C "$work" rev-parse main)" ] ||
  fail "the change's branch is not at the base branch's tip"

# The first push: one commit touching a/.
echo a2 >"$work/a/x.txt"
git -C "$work" commit -q -am "Speed up a

Because it was slow.

Change-Id: I0123
Co-Authored-By: Bo <bo@example.com>"
head1=$(git -C "$work" rev-parse HEAD)
git -C "$work" push "$remote" "$change" 2>"$tmp/err" || fail "push 1: $(cat "$tmp/err")"
# git pads the lines a hook prints with blanks.
address_shown() { grep -qE "^remote: kelvane: $front/change/$change[[:space:]]*\$" "$tmp/err"; }
address_shown || fail "push 1: the pusher did not see the change's address in $(cat "$tmp/err")"
[ "$(sql -c "SELECT head FROM change WHERE repo = '$slug' AND num = 1")" = "$head1" ] ||
  fail "push 1: the head did not move"
[ "$(sql -c "SELECT title || '|' || body FROM change WHERE repo = '$slug' AND num = 1")" = \
  "Speed up a|Because it was slow." ] || fail "push 1: title and body $(sql -c "SELECT title, body FROM change WHERE repo = '$slug'")"
wait_for 10 "the first head's checks" has_expectation "$head1"
[ "$(expectation "$head1")" = 3 ] || fail "push 1: expectation $(expectation "$head1"), want 3"
[ "$(jobs "$head1" | tr '\n' ',')" = "/ lint,/a unit,/a vet," ] ||
  fail "push 1: jobs $(jobs "$head1" | tr '\n' ',')"

# The same head pushed again (the branch deleted and pushed anew): nothing new is queued.
runs_before=$(runs "$head1")
run_rows=$(sql -c "SELECT count(*) FROM run WHERE repo = '$slug'")
stamp=$(sql -c "SELECT created_at FROM check_expectation WHERE repo = '$slug' AND sha = '$head1'")
git -C "$work" push -q "$remote" ":$change" 2>"$tmp/err" || fail "deleting the branch: $(cat "$tmp/err")"
[ "$(sql -c "SELECT head FROM change WHERE repo = '$slug' AND num = 1")" = "$head1" ] || fail "a deletion moved the head"
git -C "$work" push "$remote" "$change" 2>"$tmp/err" || fail "push again: $(cat "$tmp/err")"
address_shown || fail "push again: no address in $(cat "$tmp/err")"
read_again() { [ "$(sql -c "SELECT created_at FROM check_expectation WHERE repo = '$slug' AND sha = '$head1'")" != "$stamp" ]; }
wait_for 10 "the same head read again" read_again
[ "$(runs "$head1")" = "$runs_before" ] || fail "push again: runs $(runs "$head1"), were $runs_before"
[ "$(sql -c "SELECT count(*) FROM run WHERE repo = '$slug'")" = "$run_rows" ] || fail "push again: new runs numbered"

# A new head that also touches b/: the change now covers a/ and b/ (what it changed since it
# left the base branch), the old head's jobs are withdrawn, the title stays.
echo b2 >"$work/b/y.txt"
git -C "$work" commit -q -am "Touch b"
head2=$(git -C "$work" rev-parse HEAD)
git -C "$work" push -q "$remote" "$change" 2>"$tmp/err" || fail "push 2: $(cat "$tmp/err")"
wait_for 10 "the second head's checks" has_expectation "$head2"
[ "$(jobs "$head2" | tr '\n' ',')" = "/ lint,/a unit,/a vet,/b build," ] ||
  fail "push 2: jobs $(jobs "$head2" | tr '\n' ',')"
[ -z "$(jobs "$head1")" ] || fail "push 2: the superseded head kept its jobs: $(jobs "$head1")"
[ "$(sql -c "SELECT title FROM change WHERE repo = '$slug' AND num = 1")" = "Speed up a" ] || fail "push 2 retitled"

# A Checkfile with a syntax error: no job for it, but a check of its own in state error that
# the head's expectation counts, and the farmer says why.
printf 'build: true\nbad-%s: {} %%s\n' "$u" >"$work/b/Checkfile"
git -C "$work" commit -q -am "Break b's Checkfile"
head3=$(git -C "$work" rev-parse HEAD)
git -C "$work" push -q "$remote" "$change" 2>"$tmp/err" || fail "push 3: $(cat "$tmp/err")"
logged() { grep -qF "outcome=checkfile_error repo=$slug sha=$head3 error=\"b/Checkfile:2: bad line: bad-$u: {} %s\"" "$log"; }
wait_for 10 "the syntax error in the log" logged
wait_for 10 "push 3: an expectation" has_expectation "$head3"
if jobs "$head3" | grep -q '^/b '; then fail "push 3: jobs queued for the broken Checkfile"; fi
[ "$(sql -c "SELECT state FROM result WHERE repo = '$slug' AND sha = '$head3' AND dir = '/b' AND name = 'Checkfile'")" = error ] ||
  fail "push 3: no error check for b/Checkfile"
[ "$(sql -c "SELECT head FROM change WHERE repo = '$slug' AND num = 1")" = "$head3" ] || fail "push 3: head not moved"

e2e_end "changes" tail -n 30 "$log"
