# Sourced by the whole-system tests: scripts/stack's functions, a scratch directory, failure
# counting and the closing verdict.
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
