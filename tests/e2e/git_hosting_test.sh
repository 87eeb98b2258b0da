#!/usr/bin/env bash
# Git hosting on the whole stack (PostgreSQL, the farmer, nginx, fcgiwrap, git's HTTP backend),
# started through scripts/stack, GitHub stood in for by local repositories: tokens decide who
# gets in, a push to an unknown slug creates the repo, a registered repo is seeded and its base
# branch refused to pushes, and a restart repairs a deleted bare repository.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

cleanup() {
  e2e_stack_down
}
e2e_begin cleanup
e2e_stack
# Names of this run's own: the stack and its database may be shared with other tests.
u=$(e2e_unique)
site=site$u
newrepo=newrepo$u

e2e_git_config

# A mirror with history, for the registered repo, where the farmer's git finds GitHub.
mkdir -p "$github/acme"
git init -q --bare -b main "$github/acme/$site.git"
seed=$tmp/seed
git init -q "$seed"
echo seeded >"$seed/file.txt"
git -C "$seed" add file.txt
git -C "$seed" commit -q -m seeded
git -C "$seed" push -q "$github/acme/$site.git" main

env_file=$state/env
git_url=$(stack_env_get "$env_file" FARMER_GIT_URL)
git_root=$(stack_env_get "$env_file" GIT_ROOT)

ann=ann$u@example.com
good=$(e2e_token "$ann" true)
revoked=$(e2e_token "rev$u@example.com" true)
e2e_sql -c "UPDATE token SET revoked_at = now() WHERE account_id =
          (SELECT id FROM account WHERE email = 'rev$u@example.com')" >/dev/null
with_token() { echo "http://kelvane:$1@${git_url#http://}"; }

status_of() {
  curl -s -o "$tmp/body" -D "$tmp/headers" -w '%{http_code}' "$@" || true
}

# Without credentials: the farmer's challenge; with a revoked token: 401 and no challenge.
code=$(status_of "$git_url/$newrepo.git/info/refs?service=git-upload-pack")
[ "$code" = 401 ] || fail "no credentials: status $code, want 401"
grep -qi '^WWW-Authenticate: Basic realm="kelvane git"'$'\r''$' "$tmp/headers" ||
  fail "no credentials: no challenge"
code=$(status_of -u "kelvane:$revoked" "$git_url/$newrepo.git/info/refs?service=git-upload-pack")
[ "$code" = 401 ] || fail "revoked token: status $code, want 401"
if grep -qi '^WWW-Authenticate' "$tmp/headers"; then fail "revoked token: challenge sent"; fi
if git ls-remote "$(with_token "$revoked")/$site.git" >/dev/null 2>&1; then
  fail "revoked token: ls-remote succeeded"
fi

# A clone of an unknown slug creates nothing; neither does a push to a slug that is no slug.
repos_before=$(e2e_sql -c "SELECT count(*) FROM repo")
git ls-remote "$(with_token "$good")/ghost$u.git" >/dev/null 2>&1 || true
code=$(status_of -u "kelvane:$good" "$git_url/NewRepo$u.git/info/refs?service=git-receive-pack")
[ -e "$git_root/ghost$u.git" ] && fail "a clone of an unknown slug created it"
[ -e "$git_root/NewRepo$u.git" ] && fail "an upper-case slug reached the git root"
[ "$(e2e_sql -c "SELECT count(*) FROM repo")" = "$repos_before" ] || fail "repos registered by clones"

# A push with a valid token to an unknown slug creates the repo and its history.
work=$tmp/work
git init -q "$work"
for i in 1 2 3; do
  echo "$i" >"$work/file.txt"
  git -C "$work" add file.txt
  git -C "$work" commit -q -m "commit $i"
done
if git -C "$work" push -q "$(with_token "$good")/$newrepo.git" main 2>"$tmp/err"; then
  [ "$(git -C "$git_root/$newrepo.git" rev-parse main)" = "$(git -C "$work" rev-parse HEAD)" ] ||
    fail "push to create: history not stored"
  row=$(e2e_sql -c "SELECT owner, name, origin, default_branch FROM repo WHERE slug = '$newrepo'")
  [ "$row" = "$ann|$newrepo|push|main" ] || fail "push to create: row $row"
  clone=$tmp/clone
  git clone -q "$(with_token "$good")/$newrepo.git" "$clone" 2>"$tmp/err" ||
    fail "clone of the created repo: $(cat "$tmp/err")"
  [ "$(cat "$clone/file.txt" 2>/dev/null)" = 3 ] || fail "clone of the created repo: content"
  # Its base branch now exists and is refused to pushes.
  echo 4 >"$work/file.txt"
  git -C "$work" commit -q -am "commit 4"
  if git -C "$work" push -q "$(with_token "$good")/$newrepo.git" main 2>"$tmp/err"; then
    fail "second push to main of the created repo accepted"
  fi
else
  fail "push to create: $(cat "$tmp/err")"
fi

# A registered repo is seeded by the farmer at start; pushes to its base branch are refused.
e2e_sql -c "INSERT INTO repo (owner, name, slug) VALUES ('acme', '$site', '$site')" >/dev/null
restart_farmer() {
  e2e_restart_farmer >/dev/null 2>&1 || fail "the farmer did not restart"
}
# wait_ready SLUG: until the farmer gave the repo its base branch.
wait_ready() {
  for _ in $(seq 1 100); do
    git -C "$git_root/$1.git" rev-parse -q --verify refs/heads/main >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
restart_farmer
if wait_ready "$site"; then
  [ "$(git -C "$git_root/$site.git" rev-parse main)" = "$(git -C "$seed" rev-parse HEAD)" ] ||
    fail "seeded repo: main is not the mirror's"
  sitework=$tmp/site
  if git clone -q "$(with_token "$good")/$site.git" "$sitework" 2>"$tmp/err"; then
    [ "$(cat "$sitework/file.txt")" = seeded ] || fail "seeded repo: clone content"
    echo mine >"$sitework/file.txt"
    git -C "$sitework" commit -q -am mine
    if git -C "$sitework" push origin main 2>"$tmp/err"; then
      fail "push to the protected base branch accepted"
    fi
    grep -q 'kelvane: refusing to update refs/heads/main directly.' "$tmp/err" ||
      fail "protected branch: no hook message in $(cat "$tmp/err")"
    grep -q "kelvane: it is written only by the farmer's merge process." "$tmp/err" ||
      fail "protected branch: second line missing"
    git -C "$sitework" push -q origin HEAD:refs/heads/topic 2>"$tmp/err" ||
      fail "push to another branch: $(cat "$tmp/err")"
  else
    fail "clone of the seeded repo: $(cat "$tmp/err")"
  fi
else
  fail "the registered repo was not seeded; farmer log: $(tail -n 5 "$state/log/farmer.log")"
fi

# A restart repairs a deleted bare repository.
rm -rf "${git_root:?}/$site.git"
restart_farmer
wait_ready "$site" || fail "the deleted bare repository was not repaired"
[ -x "$git_root/$site.git/hooks/pre-receive" ] || fail "repaired repository has no hooks"

e2e_end "git hosting" tail -n 30 "$state/log/farmer.log"
