#!/usr/bin/env bash
# The whole stack that several end-to-end tests share (CTest's fixture e2e_stack): started
# once, in a fresh directory whose name is written to FILE, and stopped at the end.
#   stack_fixture.sh start FILE | stop FILE
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

[ $# = 2 ] || { sed -n '4p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
file=$2
case $1 in
  start)
    if [ -s "$file" ]; then
      dir=$(cat "$file")
      stack_stop "$dir/stack" || true
      rm -rf "$dir"
    fi
    dir=$(mktemp -d /tmp/kelvane-e2e.XXXXXX)
    echo "$dir" >"$file"
    if ! e2e_stack_up "$dir"; then
      stack_stop "$dir/stack" || true
      exit 1
    fi
    ;;
  stop)
    [ -s "$file" ] || exit 0
    dir=$(cat "$file")
    stack_stop "$dir/stack"
    rm -rf "$dir" "$file"
    ;;
  *)
    sed -n '4p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
