#!/usr/bin/env bash
# A database outage on the whole stack must not cost a developer the git credential they
# stored: while PostgreSQL is down a fetch fails, but the farmer's answer is no refusal of the
# credential, so git keeps it in its store; once PostgreSQL is back, the same fetch works
# without asking, and the farmer was never restarted.
# Nor may it cost a push its checks: a push whose report reaches the farmer while PostgreSQL is
# down is stored, the hook tells the pusher it is safe, and once PostgreSQL is back the farmer
# moves the change's head and queues its checks by itself, within its reconcile period.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

pg_url=
hooks=
restarted=0
cleanup() {
  [ -n "$hooks" ] && [ -f "$hooks/pre-receive.real" ] && mv -f "$hooks/pre-receive.real" "$hooks/pre-receive"
  [ -n "${marks:-}" ] && touch "$marks/go" 2>/dev/null
  # A shared stack is left with its database running (a start of a running cluster does
  # nothing), and its farmer with its own settings.
  if [ -n "$pg_url" ]; then pg_start >/dev/null 2>&1 || true; fi
  if [ "$restarted" = 1 ] && [ "${E2E_OWN_STACK:-0}" = 0 ]; then
    e2e_restart_farmer >/dev/null 2>&1 || true
  fi
  e2e_stack_down
}
e2e_begin cleanup
e2e_stack
u=$(e2e_unique)
# The farmer compares open changes with their branches every 2 seconds here (a minute by
# default).
reconcile_s=2
restarted=1
(
  export KELVANE_RECONCILE_INTERVAL=${reconcile_s}s
  e2e_restart_farmer >/dev/null
) || { echo "the farmer did not restart" >&2; exit 1; }

# pg_start: PostgreSQL again, on its port and with its password, as the stack started it.
pg_start() {
  local port=${pg_url##*:}
  KELVANE_PG_PASSWORD=$(stack_env_get "$state/secrets" PG_PASSWORD) \
    "$root/scripts/pg" start "$state/pg" "${port%%/*}"
}

e2e_git_config
export SSH_ASKPASS=/bin/false HOME=$tmp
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

# A push during an outage. The push authenticates while PostgreSQL is up; the repository's
# pre-receive hook holds it until the database is stopped, so its report reaches a farmer
# without a database.
marks=$tmp/marks
mkdir -p "$marks"
chmod 0777 "$marks"
change=$(curl -fsS -H "Authorization: Bearer $token" -d "{\"Repo\":\"$slug\"}" "$front/api/changes" |
  grep -o '"Branch":"[^"]*"' | cut -d'"' -f4) || true
[ -n "$change" ] || fail "no change was created"
git -C "$work" fetch -q "http://kelvane:$token@${front#http://}/git/$slug.git" "$change"
git -C "$work" checkout -q -b "$change" FETCH_HEAD
echo 'test: true' >"$work/Checkfile"
git -C "$work" add Checkfile
git -C "$work" commit -q -m "Check it"
sha=$(git -C "$work" rev-parse HEAD)
hooks=$(stack_env_get "$state/env" GIT_ROOT)/$slug.git/hooks
mv "$hooks/pre-receive" "$hooks/pre-receive.real"
cat >"$hooks/pre-receive" <<HOOK
#!/bin/sh
touch "$marks/receiving"
while [ ! -e "$marks/go" ]; do sleep 0.05; done
exec "$hooks/pre-receive.real"
HOOK
chmod 0755 "$hooks/pre-receive"
git -C "$work" push "http://kelvane:$token@${front#http://}/git/$slug.git" "$change" \
  >"$tmp/push.out" 2>"$tmp/push.err" &
pusher=$!
for _ in $(seq 1 200); do
  [ -e "$marks/receiving" ] && break
  sleep 0.05
done
[ -e "$marks/receiving" ] || fail "the push never reached the repository"
"$root/scripts/pg" stop "$state/pg"
touch "$marks/go"
wait "$pusher" || fail "the push failed: $(cat "$tmp/push.err")"
mv -f "$hooks/pre-receive.real" "$hooks/pre-receive"
grep -q "farmer did not accept the push notification" "$tmp/push.err" ||
  fail "the pusher was not told the farmer missed the push: $(cat "$tmp/push.err")"
grep -q "your push is stored and safe" "$tmp/push.err" ||
  fail "the pusher was not told the push is safe: $(cat "$tmp/push.err")"
[ "$(git --git-dir="${hooks%/hooks}" rev-parse "refs/heads/$change")" = "$sha" ] ||
  fail "the push was not stored"

pg_start >/dev/null || fail "PostgreSQL did not start again"
started=$(date +%s)
# The listener's reconnection and one failed pass's retry come first; give it the period twice
# over and some.
moved=0
for _ in $(seq 1 $((reconcile_s * 2 * 20 + 200))); do
  head=$(e2e_sql -c "SELECT head FROM change WHERE repo = '$slug' AND branch = '$change'" 2>/dev/null || true)
  jobs=$(e2e_sql -c "SELECT count(*) FROM job WHERE repo = '$slug' AND sha = '$sha'" 2>/dev/null || true)
  if [ "$head" = "$sha" ] && [ "$jobs" = 1 ]; then
    moved=1
    break
  fi
  sleep 0.05
done
[ "$moved" = 1 ] || fail "the change's head ($head) and jobs ($jobs) did not follow the push"
echo "the missed push was handled $(($(date +%s) - started)) s after PostgreSQL came back"
[ "$(e2e_sql -c "SELECT title FROM change WHERE repo = '$slug' AND branch = '$change'")" = "Check it" ] ||
  fail "the change was not titled from its first push"
grep -q "at=reconcileHeads repo=$slug" "$state/log/farmer.log" ||
  fail "the farmer did not log the missed push"

e2e_end "database outage" tail -n 20 "$state/log/farmer.log"
