#!/usr/bin/env bash
# From push to check result on the whole stack (PostgreSQL, the farmer, nginx, fcgiwrap, git's
# HTTP backend, runners), started through scripts/stack: a push of a change's branch prints the
# change's address, a runner takes the job and the result and output are stored; a second push
# withdraws the first head's running job, and its box stops it and takes the next one; a runner
# killed in the middle of a job is swept and the job runs on another box; the farmer restarts
# and the runners carry on.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

cleanup() {
  # Checks left waiting by a killed runner end once they may go on.
  [ -n "${marks:-}" ] && touch "$marks/go" 2>/dev/null
  [ -n "${state:-}" ] && stack_runners_stop "$state"
  e2e_stack_down
}
e2e_begin cleanup
e2e_stack
create_change=${KELVANE_CREATE_CHANGE:-$root/build/tests/e2e/e2e_create_change}
[ -x "$create_change" ] || { echo "no change creator at $create_change" >&2; exit 1; }
u=$(e2e_unique)
slug=pipe$u

e2e_git_config

env_file=$state/env
e2e_settings
sql() { e2e_sql "$@"; }
token=$(e2e_token "ann$u@example.com" true)
remote=$(e2e_remote "$slug")

# The checks leave marks in their repo's tool directory, their $HOME/bin: the only place
# outside their clone that their sandbox lets them write to and that outlives a job.
marks=$state/runner-home/tools/$slug

# result SHA NAME, has_result SHA NAME, output SHA NAME: the stored result of the repo's check.
result() { e2e_result "$slug" "$@"; }
has_result() { e2e_has_result "$slug" "$@"; }
output() { e2e_output "$slug" "$@"; }
exists() { [ -e "$1" ]; }
# The box holding a job of the commit, if any.
box_of() { sql -c "SELECT box FROM assignment WHERE repo = '$slug' AND sha = '$1'"; }
slot_box() { sed -n 's/^starting box //p' "$state/log/runner-$1.log" | tail -n 1; }

# The repo, created by a push, and a change of it.
work=$tmp/work
e2e_first_push "$work" "$remote"
change=$("$create_change" "$db" "$git_root" "$slug") || fail "creating the change"
git -C "$work" fetch -q "$remote" "$change"
git -C "$work" checkout -q -b "$change" FETCH_HEAD

# commit_checkfile TEXT: a commit of the change whose Checkfile is TEXT; prints its hash.
commit_checkfile() {
  printf '%s\n' "$1" >"$work/Checkfile"
  echo "$RANDOM" >"$work/nonce"
  git -C "$work" add -A
  git -C "$work" commit -q -m "checks"
  git -C "$work" rev-parse HEAD
}
push() {
  git -C "$work" push -f "$remote" "$change" 2>"$tmp/err" || fail "push: $(cat "$tmp/err")"
}
# A check that marks its start, waits for the go mark, then marks its end; marks name the
# commit and the runner's slot.
hold="hold: touch \$HOME/bin/started-\$(git rev-parse HEAD)-\$RUNNER_SLOT; while [ ! -e \$HOME/bin/go ]; do sleep 0.05; done; touch \$HOME/bin/done-\$(git rev-parse HEAD)"

stack_runner_start "$state" 1 || fail "the runner did not start"
box1=
got_box1() { box1=$(slot_box 1) && [ -n "$box1" ]; }
wait_for 10 "the runner's box" got_box1

# A push: the pusher sees the change's address; a runner runs the check; result and output
# are stored.
sha1=$(commit_checkfile 'test: echo checked at $(git rev-parse HEAD)
peek: env; echo ---; cat /proc/[0-9]*/environ | tr "\0" "\n"; echo ---; cat /proc/[0-9]*/comm')
push
grep -qE "^remote: kelvane: $front/change/$change[[:space:]]*\$" "$tmp/err" ||
  fail "push 1: no address in $(cat "$tmp/err")"
if wait_for 60 "the first result" has_result "$sha1" test; then
  r=$(result "$sha1" test)
  [[ $r =~ ^success\|[0-9]+\.[0-9]s$ ]] || fail "push 1: result $r"
  grep -q "^checked at $sha1\$" <<<"$(output "$sha1" test)" ||
    fail "push 1: output $(output "$sha1" test)"
fi
# A check sees neither token, through its environment or through any process it can see.
if wait_for 60 "the peeking check" has_result "$sha1" peek; then
  peek=$(output "$sha1" peek)
  box_token=$(stack_env_get "$env_file" BOX_TOKEN)
  runner_token=$(cat "$state/runner-token")
  [ -n "$box_token" ] && [ -n "$runner_token" ] || fail "no tokens to look for"
  grep -qF "FARMER_URL=" <<<"$peek" || fail "peek: the check did not get the runner's settings: $peek"
  grep -qF -e "$box_token" -e "$runner_token" <<<"$peek" && fail "peek: a token reached the check: $peek"
  # Its sandbox shows it its own processes only: no runner among them.
  grep -q '^kelvane$' <<<"$peek" && fail "peek: the check saw a runner: $peek"
  grep -q '^bwrap$' <<<"$peek" || fail "peek: the check saw no processes: $peek"
fi

# A second push while the first head's check runs: the job is withdrawn, the box stops the
# check and takes the new head's, and the stopped run's report is dropped.
sha2=$(commit_checkfile "$hold")
push
wait_for 60 "the check of the second head to start" exists "$marks/started-$sha2-1"
sha3=$(commit_checkfile "$hold")
push
wait_for 60 "the check of the third head to start" exists "$marks/started-$sha3-1"
dropped() { grep -q "at=markDone outcome=no_job_row repo=$slug sha=$sha2 dir=/ name=hold state=error" "$log"; }
wait_for 30 "the stopped run's report" dropped
[ -z "$(result "$sha2" hold)" ] || fail "the withdrawn run has a result: $(result "$sha2" hold)"
[ "$(box_of "$sha3")" = "$box1" ] || fail "the new head's job is on box $(box_of "$sha3"), not $box1"

# The runner is killed in the middle of the job: once its box is swept, the job runs on
# another box.
stack_kill_group "$state/run/runner-1.pid"
stack_runner_start "$state" 2 || fail "the second runner did not start"
box2=
got_box2() { box2=$(slot_box 2) && [ -n "$box2" ]; }
wait_for 10 "the second runner's box" got_box2
wait_for 90 "the job on the second box" exists "$marks/started-$sha3-2"
[ "$(box_of "$sha3")" = "$box2" ] || fail "the job is on box $(box_of "$sha3"), not $box2"
[ -z "$(sql -c "SELECT 1 FROM box WHERE id = '$box1'")" ] || fail "the dead box was not swept"
touch "$marks/go"
if wait_for 60 "the result on the second box" has_result "$sha3" hold; then
  [[ $(result "$sha3" hold) =~ ^success\| ]] || fail "the moved job: $(result "$sha3" hold)"
fi
exists "$marks/done-$sha2" && fail "the stopped check ran to its end"

# The farmer restarts: the runner keeps running and polling, and runs the next push's check.
runner_pid=$(cat "$state/run/runner-2.pid")
e2e_restart_farmer >/dev/null 2>&1 || fail "the farmer did not restart"
sha4=$(commit_checkfile 'test: echo after the restart')
push
if wait_for 60 "a result after the restart" has_result "$sha4" test; then
  [[ $(result "$sha4" test) =~ ^success\| ]] || fail "after the restart: $(result "$sha4" test)"
fi
[ "$(cat "$state/run/runner-2.pid")" = "$runner_pid" ] && stack_alive "$runner_pid" ||
  fail "the runner did not outlive the farmer's restart"

e2e_end "pipeline" tail -n 30 "$log" "$state/log/runner-1.log" "$state/log/runner-2.log"
