#!/usr/bin/env bash
# Merges through the API on a whole stack with object storage on (s3rver, reached through
# deploy/r2). A merge held right after its backup step has its bundle in the bucket while the
# base branch has not moved; the merge asked again after the farmer is killed there moves the
# base branch by exactly one commit, whose bundle is in the bucket. With the storage server
# stopped the merge fails with the storage program's output, the base branch untouched and the
# change still open and green; once the server is back the same merge succeeds. With the
# storage server stalled, the merge gives up at KELVANE_BACKUP_TIMEOUT with the base branch
# untouched, and once the server answers again the same merge succeeds and the cut upload's
# leftover in the store is removed. Bundles are made only in the farmer's private directory
# (0700), nothing is left there, a start removes what a killed farmer left, and the bucket's
# directory is the stack's own.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

cleanup() {
  e2e_stack_down
}
e2e_begin cleanup
# A stack of its own: object storage is off on the shared one.
unset E2E_STACK
export KELVANE_OBJECT_STORAGE=1 KELVANE_S3_PORT=0
export TMPDIR=$tmp/farmer-tmp
mkdir -p "$TMPDIR"
chmod 0755 "$TMPDIR"
e2e_stack
u=$(e2e_unique)
slug=mb$u

e2e_git_config

env_file=$state/env
e2e_settings
endpoint=$(stack_env_get "$env_file" R2_ENDPOINT)
host=${front#http://}
private=$TMPDIR/kelvane-$(id -u)
token=$(e2e_token "mb$u@example.com" true)
remote=$(e2e_remote "$slug")
bare=$git_root/$slug.git

r2() {
  R2_ENDPOINT=$endpoint R2_BUCKET=$(stack_env_get "$env_file" R2_BUCKET) \
    R2_ACCESS_KEY_ID=$(stack_env_get "$env_file" R2_ACCESS_KEY_ID) \
    R2_SECRET_ACCESS_KEY=$(stack_env_get "$env_file" R2_SECRET_ACCESS_KEY) "$root/deploy/r2" "$@"
}
# merge_keys: the merge bundles of the repo in the bucket, one key a line.
merge_keys() { r2 ls "merge/$host/$slug-" | awk '{print $3}'; }
base_tip() { git --git-dir="$bare" rev-parse refs/heads/main; }
# left_behind: what merges left in the farmer's temporary directories (a weekly rehearsal may
# be running beside them, in a directory of its own).
left_behind() {
  { ls -A "$TMPDIR" | grep -vx "kelvane-$(id -u)"; ls -A "$private" 2>/dev/null | grep -v '^kelvane-rehearsal-'; } || true
}
field() { api GET "changes/$1" >/dev/null && jq -r ".$2" "$tmp/answer"; }

# The repo, created by a push; its check always passes.
work=$tmp/work
e2e_first_push "$work" "$remote" 'ok: true'
[ -d "$bare" ] || { fail "no bare repository at $bare"; e2e_end merge_backup_test; }
[ "$(e2e_sql -c "SELECT backup FROM repo WHERE slug = '$slug'")" != github ] ||
  fail "a pushed repo backs up to GitHub"

stack_runner_start "$state" 1 || fail "the runner did not start"

# green_change N: a new change with one commit of its own file, its check green; sets id and
# head.
green_change() { e2e_green_change "$slug" "$work" "$1"; }
# merged_once OLD WHAT: the change is merged, the base branch is OLD plus one commit holding the
# change's tree, and that commit's merge bundle is in the bucket, holding it.
merged_once() {
  local old=$1 what=$2 tip
  tip=$(base_tip)
  [ "$(field "$id" Status)" = merged ] || fail "$what: the change is $(field "$id" Status)"
  [ "$(git --git-dir="$bare" rev-parse -q --verify "$tip^")" = "$old" ] ||
    fail "$what: the base branch did not move by exactly one commit from $old"
  [ "$(git --git-dir="$bare" rev-parse "$tip^{tree}")" = "$(git -C "$work" rev-parse "$head^{tree}")" ] ||
    fail "$what: the squash commit does not hold the change's tree"
  merge_keys | grep -qx "merge/$host/$slug-$tip.bundle" ||
    fail "$what: no merge bundle of $tip in the bucket: $(merge_keys | tr '\n' ' ')"
  r2 get "merge/$host/$slug-$tip.bundle" "$tmp/merge.bundle" >/dev/null 2>&1 ||
    fail "$what: fetching the merge bundle"
  git --git-dir="$bare" bundle list-heads "$tmp/merge.bundle" 2>/dev/null |
    grep -qx "$tip refs/kelvane/merge-bundle" || fail "$what: the merge bundle does not hold $tip"
  rm -f "$tmp/merge.bundle"
}

# 1. The merge held right after its backup: the bundle is up, the base branch has not moved.
green_change 1
old=$(base_tip)
e2e_hold_merges archive || fail "the farmer did not start paused"
api POST "changes/$id/merge" >/dev/null 2>&1 &
client=$!
if wait_for 30 "the merge to pause after its backup" e2e_merge_held archive; then
  [ "$(base_tip)" = "$old" ] || fail "the base branch moved before the merge was archived"
  keys=$(merge_keys)
  [ "$(echo "$keys" | grep -c .)" = 1 ] || fail "merge bundles while held: '$keys'"
  held=${keys##*-}
  held=${held%.bundle}
  [ "$(git --git-dir="$bare" rev-parse -q --verify "$held^" 2>/dev/null)" = "$old" ] ||
    fail "the held merge's bundle $keys is not of a commit on $old"
fi
e2e_kill_farmer
wait "$client" 2>/dev/null || true
[ "$(base_tip)" = "$old" ] || fail "the base branch moved while the merge was held"
# A bundle of a farmer killed mid-upload (its process is gone): the next start removes it.
dead=$(($(cat /proc/sys/kernel/pid_max) + 1))
touch "$private/kelvane-full-$dead-abcdef.bundle"
e2e_restart_farmer >/dev/null 2>&1 || fail "the farmer did not start again"
[ ! -e "$private/kelvane-full-$dead-abcdef.bundle" ] || fail "the killed farmer's bundle is left"
[ "$(stat -c %a "$private")" = 700 ] || fail "the private directory is $(stat -c %a "$private")"
[ "$(stat -c %a "$state/s3")" = 700 ] || fail "the bucket's directory is $(stat -c %a "$state/s3")"
code=$(api POST "changes/$id/merge")
[ "$code" = 200 ] || fail "the merge after the restart answered $code $(cat "$tmp/answer")"
merged_once "$old" "first merge"

# 2. The storage server stopped: the merge fails before the base branch moves.
green_change 2
old=$(base_tip)
port=${endpoint##*:}
stack_s3_stop "$state"
code=$(api POST "changes/$id/merge")
answer=$(cat "$tmp/answer")
[ "$code" = 500 ] || fail "the merge without storage answered $code $answer"
[[ $answer == *"uploading the merge bundle to R2: "* ]] || fail "the merge's error: $answer"
[[ $answer == *"r2: "* ]] || fail "the merge's error lacks the storage program's output: $answer"
[[ $answer == *"refs/heads/main did not move, and the merge is safe to run again"* ]] ||
  fail "the merge's error does not say it is safe to run again: $answer"
[ "$(base_tip)" = "$old" ] || fail "the base branch moved without a backup"
[ "$(field "$id" Status)" = "in progress" ] || fail "the change is $(field "$id" Status) after the failure"
[ "$(field "$id" HeadState)" = green ] || fail "the change is not green after the failure"
git --git-dir="$bare" rev-parse -q --verify refs/kelvane/merge-bundle >/dev/null &&
  fail "the bundle ref is left after the failure"
left=$(left_behind)
[ -z "$left" ] || fail "left in the farmer's temporary directory after the failure: $left"

# 3. The server back on its port: the same merge succeeds.
KELVANE_S3_PORT=$port stack_s3_start "$state" >/dev/null 2>&1 || fail "s3rver did not start again"
code=$(api POST "changes/$id/merge")
[ "$code" = 200 ] || fail "the merge with storage back answered $code $(cat "$tmp/answer")"
merged_once "$old" "merge after the outage"
left=$(left_behind)
[ -z "$left" ] || fail "left in the farmer's temporary directory: $left"
[ -z "$(r2 ls r2-incoming/)" ] || fail "temporary uploads left: $(r2 ls r2-incoming/)"

# 4. The storage server stalled (stopped, its connections accepted and never answered): the
# merge gives up at KELVANE_BACKUP_TIMEOUT, safe to run again, the merge lock free.
export KELVANE_BACKUP_TIMEOUT=3s
e2e_restart_farmer >/dev/null 2>&1 || fail "the farmer did not start with a backup timeout"
green_change 4
old=$(base_tip)
s3pid=$(cat "$state/run/s3rver.pid")
kill -STOP -- "-$s3pid" 2>/dev/null || kill -STOP "$s3pid"
started=$(date +%s)
code=$(api POST "changes/$id/merge")
took=$(($(date +%s) - started))
answer=$(cat "$tmp/answer")
kill -CONT -- "-$s3pid" 2>/dev/null || kill -CONT "$s3pid"
[ "$code" = 500 ] || fail "the merge with a stalled store answered $code $answer"
[ "$took" -lt 20 ] || fail "the merge with a stalled store took ${took}s"
[[ $answer == "uploading the merge bundle to R2: no answer within 3s (KELVANE_BACKUP_TIMEOUT): "* ]] ||
  fail "the merge's error: $answer"
[[ $answer == *"refs/heads/main did not move, and the merge is safe to run again"* ]] ||
  fail "the merge's error does not say it is safe to run again: $answer"
[ "$(base_tip)" = "$old" ] || fail "the base branch moved without a backup"
[ "$(field "$id" Status)" = "in progress" ] || fail "the change is $(field "$id" Status) after the time-out"
left=$(left_behind)
[ -z "$left" ] || fail "left in the farmer's temporary directory after the time-out: $left"
# The store catches up with the cut upload; past its deadline, the next upload removes it.
sleep 4
code=$(api POST "changes/$id/merge")
[ "$code" = 200 ] || fail "the merge with the store answering again answered $code $(cat "$tmp/answer")"
merged_once "$old" "merge after the stall"
[ -z "$(r2 ls r2-incoming/)" ] || fail "the cut upload is left: $(r2 ls r2-incoming/)"

e2e_end merge_backup_test tail -n 40 "$log"
