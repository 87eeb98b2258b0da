#!/usr/bin/env bash
# A short soak of the whole stack: about 30 random operations, from a seed printed first (set
# SOAK_SEED to replay one): new changes and pushes (green or red), closes, merges, merges whose
# farmer is killed with SIGKILL at a random step (the test merge pause) and started again, and
# PostgreSQL stopped and started. At the end, once the farmer has settled: every change recorded
# merged has its squash commit on the base branch, with the tree of its recorded head merged
# onto the squash's parent, and that head's checks green; every open change's recorded head is
# its branch's tip.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

cleanup() {
  if [ -n "${state:-}" ]; then stack_runners_stop "$state"; fi
  e2e_stack_down
}
e2e_begin cleanup
# A stack of its own: the farmer is killed and the database stopped.
unset E2E_STACK
e2e_stack
u=$(e2e_unique)
slug=soak$u

seed=${SOAK_SEED:-$(( $(date +%s) % 32768 ))}
echo "soak_test: seed $seed (SOAK_SEED=$seed replays it)" >&2
RANDOM=$seed

e2e_git_config

e2e_settings
token=$(e2e_token "soak$u@example.com" true)
remote=$(e2e_remote "$slug")
bare=$git_root/$slug.git

pg_start() {
  local port=${db##*:}
  KELVANE_PG_PASSWORD=$(stack_env_get "$state/secrets" PG_PASSWORD) \
    "$root/scripts/pg" start "$state/pg" "${port%%/*}"
}
answering() { [ "$(api GET "changes/$1")" = 200 ]; }

work=$tmp/work
e2e_first_push "$work" "$remote" 'ok: true'
[ -d "$bare" ] || { fail "no bare repository at $bare"; e2e_end soak_test; }
stack_runner_start "$state" 1 || fail "the runner did not start"

ids=()
declare -A branch_of
n=0
# push_to ID: one more commit on the change's branch, green or (one time in four) red: a red
# commit's Checkfile fails its check.
push_to() {
  local id=$1 b=${branch_of[$1]}
  n=$((n + 1))
  git -C "$work" fetch -q "$remote" "+refs/heads/$b:refs/remotes/soak/$b" 2>/dev/null ||
    git -C "$work" fetch -q "$remote" main
  git -C "$work" checkout -q -B "$b" FETCH_HEAD
  echo "$n" >"$work/file-$n"
  if [ $((RANDOM % 4)) = 0 ]; then printf 'ok: false\n' >"$work/Checkfile"; else printf 'ok: true\n' >"$work/Checkfile"; fi
  git -C "$work" add -A
  git -C "$work" commit -q -m "soak $id $n"
  git -C "$work" push -q "$remote" "HEAD:refs/heads/$b" 2>"$tmp/err" || fail "push to $id: $(cat "$tmp/err")"
  echo "soak_test: push $id $(git -C "$work" rev-parse --short HEAD)" >&2
}
open_ids() {
  local id
  for id in "${ids[@]}"; do
    api GET "changes/$id" >/dev/null && [ "$(jq -r .Status "$tmp/answer")" = "in progress" ] && echo "$id"
  done
}
# pick WORD...: one of them in $picked (no subshell, so that the seed's sequence goes on).
pick() { picked=${*:$((RANDOM % $# + 1)):1}; }

steps=(locked merge-tree commit-tree backup archive move-base record delete-branch audit)
for op in $(seq 1 30); do
  mapfile -t open < <(open_ids)
  r=$((RANDOM % 100))
  if [ ${#open[@]} -eq 0 ] || [ $r -lt 25 ]; then
    e2e_new_change "$slug" || continue
    branch_of[$id]=$branch
    ids+=("$id")
    echo "soak_test: $op new $id" >&2
    push_to "$id"
  elif [ $r -lt 40 ]; then
    pick "${open[@]}"
    echo "soak_test: $op push to $picked" >&2
    push_to "$picked"
  elif [ $r -lt 47 ]; then
    pick "${open[@]}"
    id=$picked
    echo "soak_test: $op close $id: $(api PATCH "changes/$id" '{"Status":"closed"}')" >&2
  elif [ $r -lt 75 ]; then
    pick "${open[@]}"
    id=$picked
    # Give its checks a moment, as a person would.
    wait_for 30 "the checks of $id" e2e_head_settled "$id" || true
    echo "soak_test: $op merge $id: $(api POST "changes/$id/merge")" >&2
  elif [ $r -lt 90 ]; then
    pick "${open[@]}"
    id=$picked
    wait_for 30 "the checks of $id" e2e_head_settled "$id" || true
    pick "${steps[@]}"
    step=$picked
    echo "soak_test: $op merge $id killed at $step" >&2
    e2e_hold_merges "$step" || fail "the farmer did not start paused at $step"
    api POST "changes/$id/merge" >/dev/null 2>&1 &
    client=$!
    # A refused merge (red, say) never gets there.
    for _ in $(seq 1 100); do
      e2e_merge_held "$step" && break
      kill -0 "$client" 2>/dev/null || break
      sleep 0.1
    done
    e2e_kill_farmer
    wait "$client" 2>/dev/null || true
    e2e_restart_farmer >/dev/null 2>&1 || fail "the farmer did not start again"
  else
    echo "soak_test: $op database stopped and started" >&2
    "$root/scripts/pg" stop "$state/pg" >/dev/null 2>&1 || fail "stopping PostgreSQL"
    sleep 1
    pg_start >/dev/null 2>&1 || fail "starting PostgreSQL again"
    [ ${#open[@]} -gt 0 ] && wait_for 30 "the farmer to answer after the outage" answering "${open[0]}"
  fi
done

# Settled: the farmer has finished what it resumes, and no check is left running.
sleep 2
for id in "${ids[@]}"; do
  wait_for 60 "the checks of $id to settle" e2e_head_settled "$id" || true
done

merged=0
for id in "${ids[@]}"; do
  api GET "changes/$id" >/dev/null || { fail "reading $id"; continue; }
  status=$(jq -r .Status "$tmp/answer")
  head=$(jq -r .Head "$tmp/answer")
  case $status in
    merged)
      merged=$((merged + 1))
      sha=$(jq -r .MergeSHA "$tmp/answer")
      git --git-dir="$bare" merge-base --is-ancestor "$sha" refs/heads/main ||
        fail "$id: its squash $sha is not on the base branch"
      want=$(git --git-dir="$bare" merge-tree --write-tree "$sha^" "$head" 2>/dev/null | head -n 1)
      [ "$(git --git-dir="$bare" rev-parse "$sha^{tree}")" = "$want" ] ||
        fail "$id: the squash $sha does not hold its head $head merged onto its parent"
      [ "$(jq -r .HeadState "$tmp/answer")" = green ] ||
        fail "$id: merged with head $head, whose checks are $(jq -r .HeadState "$tmp/answer")"
      ;;
    "in progress")
      tip=$(git --git-dir="$bare" rev-parse -q --verify "refs/heads/${branch_of[$id]}" 2>/dev/null || true)
      [ "$head" = "$tip" ] || fail "$id: recorded head $head, branch tip $tip"
      ;;
  esac
done
echo "soak_test: seed $seed, ${#ids[@]} changes, $merged merged" >&2

e2e_end soak_test tail -n 40 "$log"
