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

e2e_git_config

e2e_settings
token=$(e2e_token "crash$u@example.com" true)
remote=$(e2e_remote "$slug")
bare=$git_root/$slug.git

base_tip() { git --git-dir="$bare" rev-parse refs/heads/main; }
ref_of() { git --git-dir="$bare" rev-parse -q --verify "$1" 2>/dev/null || true; }
status_of() { api GET "changes/$1" >/dev/null && jq -r .Status "$tmp/answer"; }
# squashes ID: how many commits of the base branch have the subject of the change ID.
squashes() { git --git-dir="$bare" log --format=%s refs/heads/main | grep -cx "merge $1" || true; }

# The repo, created by a push.
work=$tmp/work
e2e_first_push "$work" "$remote" 'ok: true'
[ -d "$bare" ] || { fail "no bare repository at $bare"; e2e_end merge_crash_test; }

stack_runner_start "$state" 1 || fail "the runner did not start"

# green_change N: a new change whose one commit, "merge <ID>", adds its own file, its check
# green; sets id, num, branch and head.
green_change() { e2e_green_change "$slug" "$work" "$1"; }

n=0
for step in locked merge-tree commit-tree backup archive move-base record delete-branch audit; do
  n=$((n + 1))
  green_change "$n" || continue
  old=$(base_tip)

  # The farmer holds merges at the step; the merge is asked for and the farmer killed there.
  paused=1
  e2e_hold_merges "$step" || fail "$step: the farmer did not start paused"
  api POST "changes/$id/merge" >/dev/null 2>&1 &
  client=$!
  wait_for 30 "the merge to pause at $step" e2e_merge_held "$step" || { kill "$client" 2>/dev/null; continue; }
  e2e_kill_farmer
  wait "$client" 2>/dev/null || true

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
paused=1
e2e_hold_merges backup || fail "the farmer did not start paused at backup"
api POST "changes/$id/merge" >/dev/null 2>&1 &
client=$!
if wait_for 30 "the merge to pause at backup" e2e_merge_held backup; then
  echo late >"$work/late-$n"
  git -C "$work" add -A
  git -C "$work" commit -q -m "late $id"
  git -C "$work" push "$remote" "refs/heads/$branch" >"$tmp/out" 2>&1 || fail "late push: $(cat "$tmp/out")"
  grep -q "remote: kelvane: $id is being merged as it was checked; this push is not part of the merge" "$tmp/out" ||
    fail "the late push was not told: $(cat "$tmp/out")"
fi
e2e_kill_farmer
wait "$client" 2>/dev/null || true
e2e_restart_farmer >/dev/null 2>&1 || fail "the farmer did not start again after the late push"
paused=

# A red change, and refs pushed to pass for the marks of its merge cut off after the base branch
# moved: the hook refuses them, and the merge refuses the red change.
n=$((n + 1))
e2e_new_change "$slug"
git -C "$work" fetch -q "$remote" main
git -C "$work" checkout -q -B "$branch" FETCH_HEAD
printf 'ok: false\n' >"$work/Checkfile"
git -C "$work" commit -q -am "red $id"
git -C "$work" push -q "$remote" "refs/heads/$branch" 2>"$tmp/err" || fail "red push: $(cat "$tmp/err")"
wait_for 60 "$id to be red" e2e_head_is "$id" failed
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
