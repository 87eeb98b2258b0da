#!/usr/bin/env bash
# A runner on the whole stack (PostgreSQL, the farmer, nginx with git's HTTP backend), started
# through scripts/stack: with the token of the service account the stack made it clones over
# HTTP through the front web server and stores a check's result; with a wrong token the check ends as an
# infrastructure error that names the token, and no token shows in any output.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

cleanup() {
  local f
  for f in "$tmp"/run-*.pid; do
    [ -e "$f" ] && stack_kill_group "$f"
  done
  stack_stop "$state"
}
e2e_begin cleanup
state=$tmp/state

e2e_git_config

# The stack's own runner starts later, once the wrong token has had its turn.
KELVANE_RUNNERS=0 KELVANE_FRONT_PORT=0 KELVANE_FARMER_PORT=0 KELVANE_PG_PORT=0 \
  stack_start "$state"
env_file=$state/env
front=$(stack_env_get "$env_file" FARMER_URL)
git_url=$(stack_env_get "$env_file" FARMER_GIT_URL)
db=$(stack_env_get "$env_file" DATABASE_URL)
box_token=$(stack_env_get "$env_file" BOX_TOKEN)

sql() {
  psql "$db" -v ON_ERROR_STOP=1 -qAt "$@"
}
new_token() {
  od -An -tx1 -N24 /dev/urandom | tr -d ' \n'
}
# grant ACCOUNT_ID TOKEN
grant() {
  sql -c "INSERT INTO token (account_id, token_hash)
          VALUES ($1, '$(printf '%s' "$2" | sha256sum | cut -d' ' -f1)')" >/dev/null
}
person=$(new_token)
grant "$(sql -c "INSERT INTO account (external_id, email, name, active)
                 VALUES ('test:ann', 'ann@example.com', '', true) RETURNING id")" "$person"
# The service account's token the stack made with the database.
runner_token=$(cat "$state/runner-token")
wrong_token=$(new_token)

# The repo, created by a push; the change's head is a commit on another branch.
work=$tmp/work
git init -q "$work"
echo base >"$work/README"
git -C "$work" add README
git -C "$work" commit -q -m base
git -C "$work" push -q "http://ann:$person@${git_url#http://}/web.git" main 2>/dev/null ||
  fail "push to create the repo"
printf 'test: echo checked at $(git rev-parse HEAD) by $(id -un)\n' >"$work/Checkfile"
git -C "$work" add Checkfile
git -C "$work" commit -q -m checkfile
git -C "$work" push -q "http://ann:$person@${git_url#http://}/web.git" HEAD:refs/heads/change-1 \
  2>/dev/null || fail "push of the change branch"
sha=$(git -C "$work" rev-parse HEAD)
sql -c "INSERT INTO change (repo, num, branch, head) VALUES ('web', 1, 'change-1', '$sha')" \
  >/dev/null

# queue NAME: one job of the head, as the farmer queues them (a run, then the job).
queue() {
  sql -c "WITH r AS (INSERT INTO run (repo, sha, dir, name) VALUES ('web', '$sha', '/', '$1')
                     RETURNING id)
          INSERT INTO job (repo, sha, dir, name, run_id) SELECT 'web', '$sha', '/', '$1', id FROM r" \
    >/dev/null
}
# result NAME: "state|description" once stored (waits up to a minute).
result() {
  local r
  for _ in $(seq 1 600); do
    r=$(sql -c "SELECT state || '|' || descr FROM result WHERE sha = '$sha' AND name = '$1'")
    [ -n "$r" ] && { echo "$r"; return 0; }
    sleep 0.1
  done
  return 1
}
output() {
  sql -c "SELECT convert_from(o.data, 'UTF8') FROM result r JOIN output o ON o.run_id = r.run_id
          WHERE r.sha = '$sha' AND r.name = '$1'"
}
# start_runner NAME TOKEN: a runner slot, its settings in its environment.
start_runner() {
  (
    export FARMER_URL=$front FARMER_GIT_URL=$git_url BOX_TOKEN=$box_token RUNNER_TOKEN=$2
    export HOME=$tmp/home RUNNER_SLOT=$1 JOB_TIMEOUT=30s
    stack_spawn "$tmp/run-$1.pid" "$tmp/$1.log" "$KELVANE_BIN" runner
  )
}
# stop_runner NAME: ends it and forgets its box at once, as the sweep would later.
stop_runner() {
  local box
  box=$(sed -n 's/^starting box //p' "$tmp/$1.log" | head -n 1)
  stack_kill_group "$tmp/run-$1.pid"
  [ -n "$box" ] && sql -c "DELETE FROM box WHERE id = '$box'" >/dev/null
}

# A wrong token: the clone is refused.
start_runner bad "$wrong_token"
queue refused
r=$(result refused) || fail "no result with a wrong token; runner log: $(tail -n 5 "$tmp/bad.log")"
[ "$r" = "error|infra: git auth failed (check RUNNER_TOKEN / token expiry): exit status 128" ] ||
  fail "wrong token: result $r"
stop_runner bad

# The stack's runner, with the service account's token: cloned over HTTP, checked as the
# runners' own user, stored.
KELVANE_RUNNERS=1 stack_runners_start "$state" || fail "the stack's runner did not start"
queue test
r=$(result test) || fail "no result; runner log: $(tail -n 5 "$state/log/runner-1.log")"
case $r in
  success\|*s) ;;
  *) fail "good token: result $r" ;;
esac
out=$(output test)
user=$(id -un)
[ "$user" = root ] && user=kelvane-runner
grep -q "^checked at $sha by $user\$" <<<"$out" || fail "good token: output $out"
grep -q '^setup ok .* clone=' <<<"$out" || fail "good token: no clone in $out"
[ "$(stat -c '%U %a' "$state/runner-home")" = "$user 700" ] ||
  fail "runner home: $(stat -c '%U %a' "$state/runner-home")"

for t in "$runner_token" "$wrong_token" "$box_token"; do
  if grep -qr -- "$t" "$tmp"/*.log "$tmp/home" "$state/log" "$state/runner-home" 2>/dev/null; then
    fail "a token was written to a log or a work directory"
  fi
  if [ -n "$(sql -c "SELECT 1 FROM output WHERE position('$t'::bytea IN data) > 0")" ]; then
    fail "a token is in a stored output"
  fi
done

e2e_end "runner on the stack" tail -n 20 "$state/log/runner-1.log" "$tmp/bad.log" \
  "$state/log/farmer.log"
