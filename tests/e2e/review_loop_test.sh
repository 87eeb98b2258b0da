#!/usr/bin/env bash
# The review loop from a developer's terminal, on the whole stack with a runner: from an empty
# home, `kelvane git setup` with a token, `repo add` of a clone of a mirror, `checkout` of a new
# change, a push whose Checkfile has a failing check, `show --wait` and `check` reporting it, a
# fix pushed and waited for, a comment, the merge, and a deploy reported by a deploying tool's
# curl that `deploy live` shows shipping the change. The service is registered in the database,
# as no route registers services.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

cleanup() {
  [ -n "${state:-}" ] && stack_runners_stop "$state"
  e2e_stack_down
}
e2e_begin cleanup
e2e_stack
u=$(e2e_unique)
slug=loop$u
kelvane=${KELVANE_BIN:-$root/build/src/cmd/kelvane}
[ -x "$kelvane" ] || { echo "no kelvane at $kelvane" >&2; exit 1; }

e2e_git_home

e2e_settings
token=$(e2e_token "loop$u@example.com" true)


# The project's mirror, as on GitHub, and the developer's clone of it.
e2e_mirror "$slug"

stack_runner_start "$state" 1 || fail "the runner did not start"
e2e_client_setup "$token"

cd "$HOME/$slug"
run add repo add "$slug" || fail "repo add: $(say add)"
[ "$(git config --get remote.origin.url)" = "$git_url/$slug.git" ] ||
  fail "origin is $(git config --get remote.origin.url)"
run list repo list || fail "repo list: $(say list)"
grep -qE "^$slug +acme/$slug +main +ready" "$tmp/list.out" || fail "repo list: $(say list)"

# The service runs the base commit, reported by a deploying tool's curl.
e2e_sql -c "INSERT INTO service (repo, name) VALUES ('$slug', 'web-prod')" >/dev/null
# report_deploy SHA REF: reports SHA deployed to web-prod.
report_deploy() {
  local code
  code=$(curl -sS -o "$tmp/deploy.json" -w '%{http_code}' -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' \
    -d '{"Repo":"'"$slug"'","Service":"web-prod","SHA":"'"$1"'","SourceRef":"'"$2"'"}' \
    "$front/api/deploys") || fail "deploy report: curl failed"
  [ "$code" = 201 ] || fail "deploy report of $1: $code $(cat "$tmp/deploy.json")"
}
report_deploy "$(git rev-parse HEAD)" v1

# A new change, in a worktree of its own.
run checkout checkout || fail "checkout: $(say checkout)"
wt=$(cat "$tmp/checkout.out")
id=$(basename "$wt")
[[ $id =~ ^[A-Z0-9_-]+-[0-9]+$ ]] || fail "checkout printed $wt"
[ -d "$wt" ] || { fail "no worktree at $wt"; e2e_end review_loop_test; }
cd "$wt"

# commit_checkfile TEXT: commits a Checkfile holding TEXT and pushes it; prints the head.
commit_checkfile() {
  printf '%s\n' "$1" >Checkfile
  echo "$RANDOM" >change.txt
  git add -A
  git commit -q -m "the change"
  git push -q 2>"$tmp/push.err" || fail "push: $(cat "$tmp/push.err")"
  git rev-parse HEAD
}

head1=$(commit_checkfile 'build: echo built
test: echo "assertion failed: 2 + 2 = 5"; exit 3')
run wait1 show --wait --timeout 120s && fail "show --wait on a failing check succeeded: $(say wait1)"
grep -q "$id failed on test" "$tmp/wait1.out" "$tmp/wait1.err" ||
  fail "show --wait does not name the failing check: $(say wait1)"
grep -q "${head1:0:7}" "$tmp/wait1.out" "$tmp/wait1.err" ||
  fail "show --wait does not name the head: $(say wait1)"

run check1 check test && fail "check of a failed check succeeded: $(say check1)"
grep -qx "assertion failed: 2 + 2 = 5" "$tmp/check1.out" || fail "check test printed: $(say check1)"

# Not green, so not mergeable yet.
run early merge && fail "a change with a failed check merged: $(say early)"

# The fix.
head2=$(commit_checkfile 'build: echo built
test: echo "all good"')
run wait2 show --wait --timeout 120s || fail "show --wait on the fix: $(say wait2)"
run check3 check test || fail "check of the fixed check failed: $(say check3)"
grep -qx "all good" "$tmp/check3.out" || fail "check test printed: $(say check3)"
# Green: every check ran (a failed head settles as soon as one check fails).
run check2 check build || fail "check of a passed check failed: $(say check2)"
grep -qx "built" "$tmp/check2.out" || fail "check build printed: $(say check2)"

echo "Looks right to me." | "$kelvane" comment >"$tmp/comment.out" 2>"$tmp/comment.err" ||
  fail "comment: $(say comment)"
run show show || fail "show: $(say show)"
grep -q "Looks right to me." "$tmp/show.out" || fail "the comment is not shown: $(say show)"

run merge merge || fail "merge: $(say merge)"
git -C "$HOME/$slug" fetch -q origin 2>"$tmp/fetch.err" || fail "fetch: $(cat "$tmp/fetch.err")"
merged=$(git -C "$HOME/$slug" rev-parse origin/main)
[ "$(git -C "$HOME/$slug" rev-list --count origin/main)" = 2 ] ||
  fail "main is not base plus one squash commit: $(git -C "$HOME/$slug" log --oneline origin/main)"
[ "$(git -C "$HOME/$slug" show "$merged:Checkfile" 2>/dev/null | tail -n 1)" = 'test: echo "all good"' ] ||
  fail "the squash commit does not hold the fix"
[ "$(git -C "$HOME/$slug" rev-parse "$merged^{tree}")" = "$(git rev-parse "$head2^{tree}")" ] ||
  fail "the squash commit's tree is not the change's"

# The deploying tool reports the merged commit; the changes since the service's last deploy
# are what it shipped.
report_deploy "$merged" v2
cd "$HOME/$slug"
run live deploy live || fail "deploy live: $(say live)"
grep -q "web-prod" "$tmp/live.out" || fail "deploy live does not name the service: $(say live)"
grep -q "${merged:0:7}" "$tmp/live.out" || fail "deploy live does not name the commit: $(say live)"
grep -q "$id" "$tmp/live.out" || fail "deploy live does not show $id shipped: $(say live)"
run dlist deploy list || fail "deploy list: $(say dlist)"
grep -q "web-prod" "$tmp/dlist.out" || fail "deploy list: $(say dlist)"

e2e_end review_loop_test tail -n 40 "$state/log/farmer.log" "$state/log/runner-1.log"
