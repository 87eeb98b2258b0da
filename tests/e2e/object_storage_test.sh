#!/usr/bin/env bash
# Bundle backups on the whole stack with object storage on (s3rver, reached through deploy/r2):
# a repo created by a push is uploaded whole when the farmer starts, its restore is rehearsed
# right after and recorded, a repo backed up to GitHub records that it has no bundle, and
# nothing is left in the farmer's temporary directory (its private one, 0700, included).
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
web=web$u
docs=docs$u

e2e_git_config

env_file=$state/env
git_url=$(stack_env_get "$env_file" FARMER_GIT_URL)
git_root=$(stack_env_get "$env_file" GIT_ROOT)
farmer_url=$(stack_env_get "$env_file" FARMER_URL)
host=${farmer_url#http://}
r2() {
  R2_ENDPOINT=$(stack_env_get "$env_file" R2_ENDPOINT) R2_BUCKET=$(stack_env_get "$env_file" R2_BUCKET) \
    R2_ACCESS_KEY_ID=$(stack_env_get "$env_file" R2_ACCESS_KEY_ID) \
    R2_SECRET_ACCESS_KEY=$(stack_env_get "$env_file" R2_SECRET_ACCESS_KEY) "$root/deploy/r2" "$@"
}
rows_for() {
  [ "$(e2e_sql -c "SELECT count(*) FROM backup_rehearsal WHERE repo IN ('$web', '$docs')")" = 2 ]
}

token=$(e2e_token "ann$u@example.com" true)
work=$tmp/work
git init -q "$work"
echo one >"$work/file.txt"
git -C "$work" add file.txt
git -C "$work" commit -q -m one
git -C "$work" push -q "http://kelvane:$token@${git_url#http://}/$web.git" main ||
  fail "push to create $web"
e2e_sql -c "INSERT INTO repo (owner, name, slug, backup) VALUES ('acme', '$docs', '$docs', 'github')" \
  >/dev/null

# The full bundle is made at start, under the key of the repo's refs.
key=full/$host/$web-$(git -C "$git_root/$web.git" show-ref | sha1sum | cut -d' ' -f1).bundle
e2e_restart_farmer >/dev/null 2>&1 || fail "the farmer did not restart"
has_key() { r2 ls "full/$host/" | grep -q " $key\$"; }
wait_for 120 "the full bundle $key at start" has_key || fail "the bucket: $(r2 ls full/)"
r2 ls "full/$host/$docs-" | grep -q . && fail "a full bundle of $docs, which backs up to GitHub"
r2 ls "full/$host/" | grep -Eq '^[0-9]+ [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?Z full/' ||
  fail "r2 ls lines: $(r2 ls "full/$host/")"

# The rehearsal due at start waits for the start's full bundles, so it restores this one.
wait_for 120 "rehearsal rows after the start" rows_for
row=$(e2e_sql -c "SELECT key, ok, detail FROM backup_rehearsal WHERE repo = '$web'")
[ "$row" = "$key|t|restored; show-ref matches the bare repo" ] || fail "rehearsal of $web: $row"
row=$(e2e_sql -c "SELECT key, bytes, ok, detail FROM backup_rehearsal WHERE repo = '$docs'")
[ "$row" = "|0|f|no full bundle of $docs in the bucket" ] || fail "rehearsal of $docs: $row"
# The farmer's private directory (kelvane-<uid>, 0700) stays; nothing is left in it.
private=$TMPDIR/kelvane-$(id -u)
[ "$(stat -c %a "$private" 2>/dev/null)" = 700 ] || fail "the farmer's private directory is not 0700"
left=$({ ls -A "$TMPDIR" | grep -vx "kelvane-$(id -u)"; ls -A "$private"; } 2>/dev/null || true)
[ -z "$left" ] || fail "left in the farmer's temporary directory: $left"
[ -z "$(r2 ls r2-incoming/)" ] || fail "temporary uploads left: $(r2 ls r2-incoming/)"

e2e_end object_storage_test tail -n 30 "$state/log/farmer.log"
