#!/usr/bin/env bash
# A merge survives its farmer being killed: for each step of a merge started through the API,
# the farmer is started holding merges at that step (its test-only merge pause), the merge is
# asked for, the farmer is killed with SIGKILL there and started again as usual, and the merge
# is asked for again. What was left after the kill is what the step allows (nothing before the
# archive, the archive ref before the base branch moves, the moved base branch with the change
# still open before the merge is recorded, the merged change after). A merge cut off after the
# base branch moved is finished by the farmer as it starts; the others by a second request.
# Either way the change is merged with exactly one squash commit on the base branch, and the
# head recorded is the one squashed. Then the faults of pushes: a push to a change being merged
# is told it is not part of the merge; a pushed ref that would pass for the mark of a cut-off
# merge is refused, and a red change is refused whatever refs it has; a change whose branch a
# push deleted is refused as the client's mistake (409).
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

cleanup() {
  if [ -n "${state:-}" ]; then
    stack_runners_stop "$state"
    # The farmer goes back to its usual settings.
    if [ -n "${paused:-}" ]; then
      unset KELVANE_TEST_HOOKS KELVANE_TEST_MERGE_PAUSE
      e2e_restart_farmer >/dev/null 2>&1 || true
    fi
  fi
  e2e_stack_down
}
e2e_begin cleanup
e2e_stack
u=$(e2e_unique)
slug=crash$u

export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=$tmp/gitconfig GIT_TERMINAL_PROMPT=0
export GIT_ASKPASS=/bin/false
git config --global user.name tester
git config --global user.email tester@example.com
git config --global init.defaultBranch main

front=$(stack_env_get "$state/env" FARMER_URL)
git_url=$(stack_env_get "$state/env" FARMER_GIT_URL)
git_root=$(stack_env_get "$state/env" GIT_ROOT)
log=$state/log/farmer.log
token=$(e2e_token "crash$u@example.com" true)
remote="http://kelvane:$token@${git_url#http://}/$slug.git"
bare=$git_root/$slug.git

# api METHOD PATH [BODY]: the status code; the answer in $tmp/answer.
api() {
  curl -sS -o "$tmp/answer" -w '%{http_code}' -X "$1" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' ${3:+-d "$3"} "$front/api/$2"
}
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
base_tip() { git --git-dir="$bare" rev-parse refs/heads/main; }
ref_of() { git --git-dir="$bare" rev-parse -q --verify "$1" 2>/dev/null || true; }
status_of() { api GET "changes/$1" >/dev/null && jq -r .Status "$tmp/answer"; }
paused_at() { grep -q "at=mergePaused step=$1" "$log"; }
# squashes ID: how many commits of the base branch have the subject of the change ID.
squashes() { git --git-dir="$bare" log --format=%s refs/heads/main | grep -cx "merge $1" || true; }

# The repo, created by a push.
work=$tmp/work
git init -q "$work"
echo base >"$work/README"
printf 'ok: true\n' >"$work/Checkfile"
git -C "$work" add -A
git -C "$work" commit -q -m base
git -C "$work" push -q "$remote" main 2>"$tmp/err" || fail "first push: $(cat "$tmp/err")"
[ -d "$bare" ] || { fail "no bare repository at $bare"; e2e_end merge_crash_test; }

stack_runner_start "$state" 1 || fail "the runner did not start"

# green_change N: a new change with one commit touching its own file, its check green; sets
# id, num, branch and head.
green_change() {
  local code
  code=$(api POST changes '{"Repo":"'"$slug"'"}')
  [ "$code" = 201 ] || [ "$code" = 200 ] || { fail "new change: $code $(cat "$tmp/answer")"; return 1; }
  id=$(jq -r .ID "$tmp/answer")
  num=$(jq -r .Num "$tmp/answer")
  branch=$(jq -r .Branch "$tmp/answer")
  git -C "$work" fetch -q "$remote" main
  git -C "$work" checkout -q -B "$branch" FETCH_HEAD
  echo "$1" >"$work/file-$1"
  git -C "$work" add -A
  git -C "$work" commit -q -m "merge $id"
  head=$(git -C "$work" rev-parse HEAD)
  git -C "$work" push -q "$remote" "refs/heads/$branch" 2>"$tmp/err" || fail "push: $(cat "$tmp/err")"
  green() { api GET "changes/$id" >/dev/null && [ "$(jq -r .HeadState "$tmp/answer")" = green ]; }
  wait_for 60 "$id to be green" green
}

n=0
for step in locked merge-tree commit-tree backup archive move-base record delete-branch audit; do
  n=$((n + 1))
  green_change "$n" || continue
  old=$(base_tip)

  # The farmer holds merges at the step; the merge is asked for and the farmer killed there.
  paused=1
  export KELVANE_TEST_HOOKS=1 KELVANE_TEST_MERGE_PAUSE=$step
  e2e_restart_farmer >/dev/null 2>&1 || fail "$step: the farmer did not start paused"
  unset KELVANE_TEST_HOOKS KELVANE_TEST_MERGE_PAUSE
  api POST "changes/$id/merge" >/dev/null 2>&1 &
  client=$!
  wait_for 30 "the merge to pause at $step" paused_at "$step" || { kill "$client" 2>/dev/null; continue; }
  pid=$(cat "$state/run/farmer.pid")
  kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid"
  wait "$client" 2>/dev/null || true
  gone() { ! kill -0 "$pid" 2>/dev/null; }
  wait_for 10 "the killed farmer to go" gone
  rm -f "$state/run/farmer.pid"

  # What the kill left.
  tip=$(base_tip)
  archive=$(ref_of "refs/changes/$num/head")
  branch_ref=$(ref_of "refs/heads/$branch")
  e2e_restart_farmer >/dev/null 2>&1 || fail "$step: the farmer did not start again"
  paused=
  if [ "$step" = record ]; then
    # The base branch moved: the farmer finishes the merge by itself.
    merged() { [ "$(status_of "$id")" = merged ]; }
    wait_for 30 "the farmer to finish the cut-off merge of $id" merged
  fi
  status=$(status_of "$id")
  case $step in
    locked | merge-tree | commit-tree | backup | archive)
      [ "$tip" = "$old" ] || fail "$step: the base branch moved"
      [ -z "$archive" ] || fail "$step: the reviewed commits were archived"
      [ "$status" = "in progress" ] || fail "$step: the change is $status"
      ;;
    move-base)
      [ "$tip" = "$old" ] || fail "$step: the base branch moved"
      [ "$archive" = "$head" ] || fail "$step: the archive ref is '$archive', not the head"
      [ "$status" = "in progress" ] || fail "$step: the change is $status"
      ;;
    record)
      [ "$tip" != "$old" ] && [ "$(git --git-dir="$bare" rev-parse "$tip^")" = "$old" ] ||
        fail "$step: the base branch did not move by one commit"
      [ "$status" = merged ] || fail "$step: the change is $status after the start"
      ;;
    delete-branch | audit)
      [ "$status" = merged ] || fail "$step: the change is $status"
      ;;
  esac
  if [ "$step" = delete-branch ]; then
    [ "$branch_ref" = "$head" ] || fail "$step: the branch is gone before its deletion"
  fi

  # Asked again, the merge finishes (or is already done) with one squash commit.
  code=$(api POST "changes/$id/merge")
  case $step in
    record | delete-branch | audit) ;;  # merged already; a second request changes nothing
    *) [ "$code" = 200 ] || fail "$step: the second merge answered $code $(cat "$tmp/answer")" ;;
  esac
  [ "$(status_of "$id")" = merged ] || fail "$step: the change is not merged after the second request"
  merge_sha=$(jq -r .MergeSHA "$tmp/answer")
  [ "$merge_sha" = "$(base_tip)" ] || fail "$step: merge_sha $merge_sha is not the base tip $(base_tip)"
  [ "$(git --git-dir="$bare" rev-parse "$merge_sha^")" = "$old" ] ||
    fail "$step: the squash commit's parent is not the old base"
  [ "$(squashes "$id")" = 1 ] || fail "$step: $(squashes "$id") squash commits of $id"
  [ "$(ref_of "refs/changes/$num/head")" = "$head" ] || fail "$step: no archive of the head"
  [ "$(jq -r .Head "$tmp/answer")" = "$head" ] || fail "$step: the head recorded is not the one squashed"
done

# A push to a change whose merge is under way (held at its backup here) is told that it is not
# part of the merge.
n=$((n + 1))
green_change "$n"
export KELVANE_TEST_HOOKS=1 KELVANE_TEST_MERGE_PAUSE=backup
paused=1
e2e_restart_farmer >/dev/null 2>&1 || fail "the farmer did not start paused at backup"
unset KELVANE_TEST_HOOKS KELVANE_TEST_MERGE_PAUSE
api POST "changes/$id/merge" >/dev/null 2>&1 &
client=$!
if wait_for 30 "the merge to pause at backup" paused_at backup; then
  echo late >"$work/late-$n"
  git -C "$work" add -A
  git -C "$work" commit -q -m "late $id"
  git -C "$work" push "$remote" "refs/heads/$branch" >"$tmp/out" 2>&1 || fail "late push: $(cat "$tmp/out")"
  grep -q "remote: kelvane: $id is being merged as it was checked; this push is not part of the merge" "$tmp/out" ||
    fail "the late push was not told: $(cat "$tmp/out")"
fi
pid=$(cat "$state/run/farmer.pid")
kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid"
wait "$client" 2>/dev/null || true
wait_for 10 "the killed farmer to go" gone
rm -f "$state/run/farmer.pid"
e2e_restart_farmer >/dev/null 2>&1 || fail "the farmer did not start again after the late push"
paused=

# A red change, and refs pushed to pass for the marks of its merge cut off after the base branch
# moved: the hook refuses them, and the merge refuses the red change.
n=$((n + 1))
code=$(api POST changes '{"Repo":"'"$slug"'"}')
id=$(jq -r .ID "$tmp/answer")
num=$(jq -r .Num "$tmp/answer")
branch=$(jq -r .Branch "$tmp/answer")
git -C "$work" fetch -q "$remote" main
git -C "$work" checkout -q -B "$branch" FETCH_HEAD
printf 'ok: false\n' >"$work/Checkfile"
git -C "$work" commit -q -am "red $id"
git -C "$work" push -q "$remote" "refs/heads/$branch" 2>"$tmp/err" || fail "red push: $(cat "$tmp/err")"
red() { api GET "changes/$id" >/dev/null && [ "$(jq -r .HeadState "$tmp/answer")" = failed ]; }
wait_for 60 "$id to be red" red
old=$(base_tip)
for ref in "refs/changes/$num/merge" "refs/changes/$num/head"; do
  if git -C "$work" push "$remote" "FETCH_HEAD:$ref" >"$tmp/out" 2>&1; then
    fail "the push of $ref was taken"
  fi
  grep -q "remote: kelvane: refusing to update $ref." "$tmp/out" || fail "the push of $ref: $(cat "$tmp/out")"
  [ -z "$(ref_of "$ref")" ] || fail "$ref was written by a push"
done
# Even with the refs there (written past the hook), the red change is refused.
git --git-dir="$bare" update-ref "refs/changes/$num/merge" "$old"
code=$(api POST "changes/$id/merge")
[ "$code" = 409 ] || fail "the red change's merge answered $code $(cat "$tmp/answer")"
grep -q "checks are not green" "$tmp/answer" || fail "the red change's refusal: $(cat "$tmp/answer")"
[ "$(base_tip)" = "$old" ] || fail "the base branch moved for a red change"
[ "$(status_of "$id")" = "in progress" ] || fail "the red change is $(status_of "$id")"
[ -n "$(ref_of "refs/heads/$branch")" ] || fail "the red change's branch is gone"

# Its branch deleted by a push: a refusal, 409, naming the change.
git -C "$work" push -q "$remote" ":refs/heads/$branch" 2>"$tmp/err" || fail "deleting the branch: $(cat "$tmp/err")"
code=$(api POST "changes/$id/merge")
[ "$code" = 409 ] || fail "the merge of a change without its branch answered $code $(cat "$tmp/answer")"
[ "$(cat "$tmp/answer")" = "$id has no branch to merge" ] || fail "the refusal: $(cat "$tmp/answer")"

e2e_end merge_crash_test tail -n 40 "$log"
