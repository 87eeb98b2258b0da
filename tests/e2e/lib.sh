# Sourced by the whole-system tests: scripts/stack's functions, a scratch directory, the whole
# stack they share, failure counting and the closing verdict.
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
# registered repos there.
e2e_stack_up() {
  local dir=$1
  mkdir -p "$dir/github"
  chmod 0755 "$dir"
  git config --file "$dir/farmer.gitconfig" url."$dir/github/".insteadOf https://github.com/
  GIT_CONFIG_GLOBAL=$dir/farmer.gitconfig KELVANE_FRONT_PORT=0 KELVANE_FARMER_PORT=0 \
    KELVANE_PG_PORT=0 stack_start "$dir/stack"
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
