#!/usr/bin/env bash
# A database outage on the whole stack must not cost a developer the git credential they
# stored: while PostgreSQL is down a fetch fails, but the farmer's answer is no refusal of the
# credential, so git keeps it in its store; once PostgreSQL is back, the same fetch works
# without asking, and the farmer was never restarted.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

pg_url=
cleanup() {
  # A shared stack is left with its database running (a start of a running cluster does
  # nothing).
  if [ -n "$pg_url" ]; then pg_start >/dev/null 2>&1 || true; fi
  e2e_stack_down
}
e2e_begin cleanup
e2e_stack
u=$(e2e_unique)

# pg_start: PostgreSQL again, on its port and with its password, as the stack started it.
pg_start() {
  local port=${pg_url##*:}
  KELVANE_PG_PASSWORD=$(stack_env_get "$state/secrets" PG_PASSWORD) \
    "$root/scripts/pg" start "$state/pg" "${port%%/*}"
}

export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=$tmp/gitconfig GIT_TERMINAL_PROMPT=0
export GIT_ASKPASS=/bin/false SSH_ASKPASS=/bin/false HOME=$tmp
git config --global user.name tester
git config --global user.email tester@example.com
git config --global init.defaultBranch main
store=$tmp/credentials
git config --global credential.helper "store --file $store"

front=$(stack_env_get "$state/env" FARMER_URL)
pg_url=$(stack_env_get "$state/env" DATABASE_URL)
farmer_pid=$(cat "$state/run/farmer.pid")
token=$(e2e_token "outage$u@example.com" true)
slug=outage$u

# A repository with history, and a clone whose credential is in git's store.
work=$tmp/work
git init -q "$work"
git -C "$work" commit -q --allow-empty -m one
git -C "$work" push -q "http://kelvane:$token@${front#http://}/git/$slug.git" main ||
  { echo "push to create failed" >&2; exit 1; }
printf 'http://kelvane:%s@%s\n' "$token" "${front#http://}" >"$store"
chmod 0600 "$store"
clone=$tmp/clone
git clone -q "$front/git/$slug.git" "$clone" 2>"$tmp/err" ||
  { echo "clone with the stored credential failed: $(cat "$tmp/err")" >&2; exit 1; }
stored() { grep -q "$token" "$store"; }
stored || fail "the clone lost the stored credential"

"$root/scripts/pg" stop "$state/pg"
if git -C "$clone" fetch -q origin 2>"$tmp/err"; then
  fail "a fetch worked with the database down"
fi
stored || fail "the fetch during the outage erased the stored credential: $(cat "$tmp/err")"

pg_start >/dev/null || fail "PostgreSQL did not start again"
# The farmer reconnects by itself; the fetch works as soon as it has.
fetched=0
for _ in $(seq 1 120); do
  if git -C "$clone" fetch -q origin 2>"$tmp/err"; then
    fetched=1
    break
  fi
  stored || break
  sleep 0.5
done
[ "$fetched" = 1 ] || fail "no fetch worked after the database came back: $(cat "$tmp/err")"
stored || fail "the stored credential was erased after the database came back"
[ "$(cat "$state/run/farmer.pid")" = "$farmer_pid" ] && kill -0 "$farmer_pid" ||
  fail "the farmer was restarted"

e2e_end "database outage" tail -n 20 "$state/log/farmer.log"
