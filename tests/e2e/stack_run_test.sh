#!/usr/bin/env bash
# `scripts/stack run` (what scripts/run stays in) stops everything it started when it is told to
# stop: once running, when a supervisor signals every process of the stack at once (the script
# gets two TERMs close together, and servers are already ending while it stops them), and during
# start-up, with status 130.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

cleanup() {
  local s
  for s in "$tmp"/*/; do
    if [ -d "$s" ]; then stack_stop "${s%/}" >/dev/null 2>&1 || true; fi
  done
}
e2e_begin cleanup

export KELVANE_FRONT_PORT=0 KELVANE_FARMER_PORT=0 KELVANE_PG_PORT=0

# servers STATE: the pids of the servers the stack under STATE started.
# Each file may be absent, or vanish while it is read.
servers() {
  local f
  for f in "$1/run/farmer.pid" "$1/run/fcgiwrap.pid" "$1/nginx/nginx.pid" "$1"/run/runner-*.pid; do
    cat "$f" 2>/dev/null || true
  done
  head -n 1 "$1/pg/data/postmaster.pid" 2>/dev/null || true
}

# wait_exit PID SECONDS: waits for a process that is not our child to end.
wait_exit() {
  for _ in $(seq 1 $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# check_stopped NAME PIDS...: none of the pids may still run (a zombie has ended; whether
# it is reaped is up to its new parent).
check_stopped() {
  local name=$1 p
  shift
  for p in "$@"; do
    if kill -0 "$p" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$p/status" 2>/dev/null; then
      fail "$name: process $p ($(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)) still runs"
    fi
  done
}

# Case 1: running, then a supervisor signals every process whose command line names the state
# directory: the script, its parent (timeout, which passes its TERM on), nginx and PostgreSQL.
state=$tmp/running
log=$tmp/running.log
setsid timeout 300 bash "$root/scripts/stack" run "$state" >"$log" 2>&1 &
parent=$!
up=0
for _ in $(seq 1 600); do
  if grep -q 'front web server on' "$log"; then
    up=1
    break
  fi
  sleep 0.1
done
if [ "$up" = 1 ]; then
  mapfile -t pids < <(servers "$state")
  [ "${#pids[@]}" = 5 ] || fail "running: expected 5 servers (and a runner), found ${#pids[@]}"
  script=$(pgrep -P "$parent" -f 'scripts/stack run' || true)
  [ -n "$script" ] || fail "running: no script under timeout"
  pkill -TERM -f "$state" || fail "running: nothing to signal"
  wait "$parent" || true
  if [ -n "$script" ]; then wait_exit "$script" 30 || fail "running: the script did not end"; fi
  check_stopped running "${pids[@]}"
  grep -q 'stack: stopping' "$log" || fail "running: the script never got to stopping"
else
  fail "running: the stack did not come up: $(tail -n 5 "$log")"
fi

# Case 2: a TERM while the database is still starting: the step finishes, then everything
# stops and the script ends with 130.
state=$tmp/starting
log=$tmp/starting.log
bash "$root/scripts/stack" run "$state" >"$log" 2>&1 &
script=$!
# Every server pid that shows up while the script runs (the stop removes the pid files).
(
  while kill -0 "$script" 2>/dev/null; do
    servers "$state" >>"$tmp/seen"
    sleep 0.05
  done
) &
watcher=$!
for _ in $(seq 1 500); do
  [ -d "$state/pg" ] && break
  sleep 0.02
done
kill -TERM "$script"
status=0
wait "$script" || status=$?
wait "$watcher" || true
[ "$status" = 130 ] || fail "starting: status $status, want 130; log: $(tail -n 5 "$log")"
mapfile -t pids < <(sort -u "$tmp/seen" 2>/dev/null)
[ "${#pids[@]}" -ge 1 ] || fail "starting: no server was seen starting; log: $(cat "$log")"
check_stopped starting "${pids[@]}"

e2e_end "stack run"
