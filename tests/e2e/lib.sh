# Sourced by the whole-system tests: scripts/stack's functions, a scratch directory, the whole
# stack they share, failure counting and the closing verdict, and what the tests do on it
# alike: waiting for a condition, git set up as the test's own, the stack's settings, pushes,
# changes through the API, the state of a head's checks, merges held and farmers killed.
#   . "$(dirname "$0")/lib.sh"; e2e_begin CLEANUP_FUNCTION; ...; fail "..."; e2e_end NAME
# shellcheck shell=bash
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=../../scripts/stack
. "$root/scripts/stack"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# e2e_begin CLEANUP: makes $tmp (readable by nginx's workers) and runs CLEANUP, then removes
# $tmp, however the test ends; a signal ends it with status 1.
e2e_begin() {
  tmp=$(mktemp -d)
  chmod 0755 "$tmp"
  E2E_CLEANUP=$1
  trap 'trap "" INT TERM; "$E2E_CLEANUP" || true; rm -rf "$tmp"' EXIT
  trap 'exit 1' INT TERM
}

# e2e_end NAME [SHOW...]: on failures runs the command SHOW (to print logs) and exits 1;
# otherwise says that NAME passed.
e2e_end() {
  local name=$1
  shift
  if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)" >&2
    if [ $# -gt 0 ]; then "$@" >&2 || true; fi
    exit 1
  fi
  echo "$name: all checks passed"
}

# e2e_stack_up DIR: starts a whole stack in DIR/stack, on free ports. Its farmer's git takes
# DIR/github/ for https://github.com/ (DIR/farmer.gitconfig), so tests put the mirrors of their
# registered repos there. No runner starts with it: tests that look at queued jobs must find
# them queued; tests that run checks start runners themselves (stack_runners_start) and stop
# them again.
e2e_stack_up() {
  local dir=$1
  mkdir -p "$dir/github"
  chmod 0755 "$dir"
  git config --file "$dir/farmer.gitconfig" url."$dir/github/".insteadOf https://github.com/
  GIT_CONFIG_GLOBAL=$dir/farmer.gitconfig KELVANE_FRONT_PORT=0 KELVANE_FARMER_PORT=0 \
    KELVANE_PG_PORT=0 KELVANE_RUNNERS=0 stack_start "$dir/stack"
}

# e2e_stack: sets state (the stack's directory) and github (where its mirrors go) to the stack
# that CTest's fixture started for the tests that share it (E2E_STACK names the file holding
# its directory), or, run alone, to one of the test's own in $tmp, which e2e_stack_down stops.
# Tests that share the stack leave it as they found it and use names of their own (see
# e2e_unique).
e2e_stack() {
  local dir
  if [ -n "${E2E_STACK:-}" ] && [ -s "$E2E_STACK" ]; then
    dir=$(cat "$E2E_STACK")
    E2E_OWN_STACK=0
  else
    dir=$tmp/shared
    E2E_OWN_STACK=1
    e2e_stack_up "$dir"
  fi
  state=$dir/stack
  github=$dir/github
  E2E_FARMER_GITCONFIG=$dir/farmer.gitconfig
  [ -f "$state/run/farmer.pid" ] || { echo "the farmer is not running" >&2; exit 1; }
}

# e2e_sql ARGS...: psql on the stack's database, quiet, stopping at the first error.
e2e_sql() {
  psql "$(stack_env_get "$state/env" DATABASE_URL)" -X -v ON_ERROR_STOP=1 -qAt "$@"
}

# e2e_token EMAIL ACTIVE: an account of the stack and a token of it; prints the token.
e2e_token() {
  local t id
  t=$(random_hex 24)
  id=$(e2e_sql -c "INSERT INTO account (external_id, email, name, active)
                   VALUES ('test:$1', '$1', '', $2) RETURNING id")
  e2e_sql -c "INSERT INTO token (account_id, token_hash)
              VALUES ($id, '$(printf '%s' "$t" | sha256sum | cut -d' ' -f1)')" >/dev/null
  echo "$t"
}

# e2e_stack_down: stops the stack if it is the test's own.
e2e_stack_down() {
  if [ "${E2E_OWN_STACK:-0}" = 1 ]; then stack_stop "$state"; fi
}

# e2e_restart_farmer: stops and starts the stack's farmer, its git configuration as at first.
e2e_restart_farmer() {
  stack_farmer_stop "$state"
  GIT_CONFIG_GLOBAL=$E2E_FARMER_GITCONFIG stack_farmer_start "$state"
}

# e2e_unique: a short random word, so that tests sharing one database use names of their own.
e2e_unique() {
  random_hex 4
}

# wait_for SECONDS DESCRIPTION COMMAND...: runs COMMAND every 50 ms until it succeeds; after
# SECONDS, counts a failure ("timed out waiting for DESCRIPTION") and returns 1.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  for _ in $(seq 1 $((seconds * 20))); do
    "$@" && return 0
    sleep 0.05
  done
  fail "timed out waiting for $what"
  return 1
}

# e2e_git_identity: the tester's name and e-mail, and main as the first branch, in the global
# git configuration in force.
e2e_git_identity() {
  git config --global user.name tester
  git config --global user.email tester@example.com
  git config --global init.defaultBranch main
}

# e2e_git_config: git as the test's own, whatever the machine's configuration: no system file,
# the global file $tmp/gitconfig with the tester's identity, no prompt for a password.
e2e_git_config() {
  export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=$tmp/gitconfig GIT_TERMINAL_PROMPT=0
  export GIT_ASKPASS=/bin/false
  e2e_git_identity
}

# e2e_git_home: a developer's empty home, $tmp/home, as the client and git find it: the
# tester's identity, credentials stored in the home, no farmer or token from the environment.
e2e_git_home() {
  export HOME=$tmp/home GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0 GIT_ASKPASS=/bin/false
  unset GIT_CONFIG_GLOBAL KELVANE_URL KELVANE_TOKEN EDITOR VISUAL
  export KELVANE_SEED_WAIT=60s
  mkdir -p "$HOME"
  e2e_git_identity
  git config --global credential.helper "store --file=$HOME/.git-credentials"
}

# e2e_settings: front (the front web server), git_url, git_root, db (the database's URL) and
# log (the farmer's log) of the stack in $state.
# shellcheck disable=SC2034 # the variables are for the test
e2e_settings() {
  front=$(stack_env_get "$state/env" FARMER_URL)
  git_url=$(stack_env_get "$state/env" FARMER_GIT_URL)
  git_root=$(stack_env_get "$state/env" GIT_ROOT)
  db=$(stack_env_get "$state/env" DATABASE_URL)
  log=$state/log/farmer.log
}

# e2e_remote SLUG: the address a push of the repo SLUG goes to, with $token in it.
e2e_remote() {
  echo "http://kelvane:$token@${git_url#http://}/$1.git"
}

# api METHOD PATH [BODY]: a request to the API with $token; prints the status code, the answer
# in $tmp/answer.
api() {
  curl -sS -o "$tmp/answer" -w '%{http_code}' -X "$1" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' ${3:+-d "$3"} "$front/api/$2"
}

# e2e_first_push WORK REMOTE [CHECKFILE]: a new repository in WORK, whose one commit (a README
# and, given its text, a Checkfile) is pushed to REMOTE's main, which makes the farmer's repo.
e2e_first_push() {
  git init -q "$1"
  echo base >"$1/README"
  if [ $# -gt 2 ]; then printf '%s\n' "$3" >"$1/Checkfile"; fi
  git -C "$1" add -A
  git -C "$1" commit -q -m base
  git -C "$1" push -q "$2" main 2>"$tmp/err" || fail "first push to $2: $(cat "$tmp/err")"
}

# e2e_new_change SLUG: a new change of the repo through the API; sets id, num and branch.
# shellcheck disable=SC2034 # the variables are for the test
e2e_new_change() {
  local code
  code=$(api POST changes '{"Repo":"'"$1"'"}')
  [ "$code" = 201 ] || [ "$code" = 200 ] || { fail "new change: $code $(cat "$tmp/answer")"; return 1; }
  id=$(jq -r .ID "$tmp/answer")
  num=$(jq -r .Num "$tmp/answer")
  branch=$(jq -r .Branch "$tmp/answer")
}

# e2e_head_state ID: the state of the checks on the change's head (green, failed, pending...).
e2e_head_state() {
  api GET "changes/$1" >/dev/null && jq -r .HeadState "$tmp/answer"
}
# e2e_head_is ID STATE: whether the change's head checks are in STATE.
e2e_head_is() {
  [ "$(e2e_head_state "$1")" = "$2" ]
}
# e2e_head_settled ID: whether every check on the change's head has ended (or one failed).
e2e_head_settled() {
  local s
  s=$(e2e_head_state "$1") && [ "$s" != pending ] && [ "$s" != unread ]
}

# e2e_green_change SLUG WORK N: a new change (e2e_new_change) with one commit of WORK, "merge
# <ID>" on main adding its own file file-N, pushed; waits for its checks to be green. Sets id,
# num, branch and head.
# shellcheck disable=SC2034 # the variables are for the test
e2e_green_change() {
  local slug=$1 work=$2 n=$3 remote
  remote=$(e2e_remote "$slug")
  e2e_new_change "$slug" || return 1
  git -C "$work" fetch -q "$remote" main
  git -C "$work" checkout -q -B "$branch" FETCH_HEAD
  echo "$n" >"$work/file-$n"
  git -C "$work" add -A
  git -C "$work" commit -q -m "merge $id"
  head=$(git -C "$work" rev-parse HEAD)
  git -C "$work" push -q "$remote" "refs/heads/$branch" 2>"$tmp/err" || fail "push: $(cat "$tmp/err")"
  wait_for 60 "$id to be green" e2e_head_is "$id" green
}

# e2e_hold_merges STEP: restarts the farmer holding every merge at STEP (its test-only merge
# pause) until it is killed; e2e_merge_held STEP tells when a merge got there.
e2e_hold_merges() {
  KELVANE_TEST_HOOKS=1 KELVANE_TEST_MERGE_PAUSE=$1 e2e_restart_farmer >/dev/null 2>&1
}
e2e_merge_held() {
  grep -q "at=mergePaused step=$1" "$state/log/farmer.log"
}

# e2e_kill_farmer: kills the farmer's process group with SIGKILL, as a crash would, and waits
# until it is gone.
e2e_kill_farmer() {
  local pid
  pid=$(cat "$state/run/farmer.pid")
  kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid"
  farmer_gone() { ! kill -0 "$pid" 2>/dev/null; }
  wait_for 10 "the killed farmer to go" farmer_gone
  rm -f "$state/run/farmer.pid"
}

# e2e_result SLUG SHA NAME: "state|description" of the check's stored result, or nothing;
# e2e_has_result tells whether there is one; e2e_output prints the run's stored output.
e2e_result() {
  e2e_sql -c "SELECT state || '|' || descr FROM result WHERE repo = '$1' AND sha = '$2' AND name = '$3'"
}
e2e_has_result() {
  [ -n "$(e2e_result "$@")" ]
}
e2e_output() {
  e2e_sql -c "SELECT convert_from(o.data, 'UTF8') FROM result r JOIN output o ON o.run_id = r.run_id
              WHERE r.repo = '$1' AND r.sha = '$2' AND r.name = '$3'"
}

# run NAME ARGS...: $kelvane with ARGS in the current directory, its output in $tmp/NAME.out and
# .err; returns its status. say NAME: both outputs, for a failure's message.
run() {
  local name=$1
  shift
  "$kelvane" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" </dev/null
}
say() {
  echo "$(cat "$tmp/$1.out" 2>/dev/null) / $(cat "$tmp/$1.err" 2>/dev/null)"
}

# e2e_mirror SLUG [FILE TEXT]: the project's mirror, as on GitHub ($github/acme/SLUG.git), its
# main one commit "base" holding README ("base") or FILE with TEXT, and the developer's clone
# of it in $HOME/SLUG.
e2e_mirror() {
  local seed=$tmp/seed-$1
  mkdir -p "$github/acme"
  git init -q --bare -b main "$github/acme/$1.git"
  git init -q "$seed"
  printf '%s\n' "${3:-base}" >"$seed/${2:-README}"
  git -C "$seed" add -A
  git -C "$seed" commit -q -m base
  git -C "$seed" push -q "$github/acme/$1.git" main
  git clone -q "$github/acme/$1.git" "$HOME/$1"
}

# e2e_client_setup TOKEN: `kelvane git setup` against the stack with TOKEN, as a developer
# does it (the token on standard input).
e2e_client_setup() {
  printf '%s\n' "$1" | "$kelvane" git setup "$git_url/" >"$tmp/setup.out" 2>"$tmp/setup.err" ||
    fail "git setup: $(say setup)"
}
