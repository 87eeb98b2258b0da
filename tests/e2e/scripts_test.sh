#!/usr/bin/env bash
# The scripts themselves: configure_build configures a build tree again when its options
# change (a build type, an option dropped), and only then; every script prints its usage on
# standard output with status 0 when asked (--help, -h), and on standard error with status 2
# when misused.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A project that writes down how it was configured, standing in for the real one (configuring
# that takes a while).
mkdir -p "$tmp/src"
cat >"$tmp/src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(probe NONE)
option(PROBE_SANITIZE "a sanitizer" OFF)
file(APPEND ${CMAKE_BINARY_DIR}/configured "${CMAKE_BUILD_TYPE} ${PROBE_SANITIZE}\n")
EOF
# configure DIR ARGS...: configure_build of scripts/lib.sh on the stand-in project.
configure() {
  (
    # shellcheck source=../../scripts/lib.sh
    . "$root/scripts/lib.sh"
    KELVANE_ROOT=$tmp/src
    configure_build "$@" 2>/dev/null
  )
}
last() { tail -n 1 "$tmp/b/configured"; }
runs() { wc -l <"$tmp/b/configured" | tr -d ' '; }

configure "$tmp/b" -DCMAKE_BUILD_TYPE=Debug -DPROBE_SANITIZE=ON
[ "$(last)" = "Debug ON" ] || fail "first configuration: $(last)"
configure "$tmp/b" -DCMAKE_BUILD_TYPE=Debug -DPROBE_SANITIZE=ON
[ "$(runs)" = 1 ] || fail "the same options configured again ($(runs) runs)"
configure "$tmp/b" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPROBE_SANITIZE=ON
[ "$(last)" = "RelWithDebInfo ON" ] || fail "a changed build type was ignored: $(last)"
# An option left out is its default again, not the cached value.
configure "$tmp/b" -DCMAKE_BUILD_TYPE=RelWithDebInfo
[ "$(last)" = "RelWithDebInfo OFF" ] || fail "a dropped option kept its cached value: $(last)"
# A tree first configured by hand, whatever with, is configured with the script's options.
cmake -S "$tmp/src" -B "$tmp/hand" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPROBE_SANITIZE=ON >/dev/null
configure "$tmp/hand" -DCMAKE_BUILD_TYPE=RelWithDebInfo
[ "$(tail -n 1 "$tmp/hand/configured")" = "RelWithDebInfo OFF" ] ||
  fail "a tree configured by hand was kept: $(tail -n 1 "$tmp/hand/configured")"

# Usage: asked for, on standard output; misused, on standard error with status 2. None of
# these starts anything.
asked() {
  local status=0
  "$@" >"$tmp/out" 2>"$tmp/err" </dev/null || status=$?
  [ "$status" = 0 ] || fail "$*: status $status"
  grep -q "scripts/" "$tmp/out" || fail "$*: no usage on standard output: $(cat "$tmp/out")"
  [ ! -s "$tmp/err" ] || fail "$*: wrote to standard error: $(cat "$tmp/err")"
}
misused() {
  local status=0
  "$@" >"$tmp/out" 2>"$tmp/err" </dev/null || status=$?
  [ "$status" = 2 ] || fail "$*: status $status"
  grep -q "scripts/" "$tmp/err" || fail "$*: no usage on standard error: $(cat "$tmp/err")"
  [ ! -s "$tmp/out" ] || fail "$*: wrote to standard output: $(cat "$tmp/out")"
}
for s in run test bench pg stack; do
  asked "$root/scripts/$s" --help
  asked "$root/scripts/$s" -h
done
cd "$tmp"
misused "$root/scripts/run" now
misused "$root/scripts/bench"
misused "$root/scripts/bench" nosuch
misused "$root/scripts/pg"
misused "$root/scripts/pg" restart "$tmp/pg"
misused "$root/scripts/pg" start --slow "$tmp/pg"
misused "$root/scripts/stack"
misused "$root/scripts/stack" restart "$tmp/stack"
[ ! -e "$tmp/pg" ] && [ ! -e "$tmp/stack" ] || fail "a misused script made its directory"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "scripts_test: all checks passed"
