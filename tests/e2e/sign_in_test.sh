#!/usr/bin/env bash
# Signing in on the whole stack, through the front web server: `kelvane login` with the stack's
# settings prints a link; opening it shows the welcome page with a token that the API takes and
# the remote lines; the same link again is "already been used"; a second sign-in goes home; the
# session opens pages until logout ends it.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

cleanup() {
  e2e_stack_down
}
e2e_begin cleanup
e2e_stack
u=$(e2e_unique)
email=op$u@example.com
env_file=$state/env
front=$(stack_env_get "$env_file" FARMER_URL)
e2e_sql -c "INSERT INTO account (external_id, email, name, active)
            VALUES ('local:$email', '$email', '', true)" >/dev/null

# link: a fresh sign-in link of the account, as the operator gets it on the farmer's machine.
link() {
  local out
  out=$(DATABASE_URL=$(stack_env_get "$env_file" DATABASE_URL) \
    SECURE_KEY=$(stack_env_get "$env_file" SECURE_KEY) FARMER_URL=$front/ \
    "$KELVANE_BIN" login "$email") || fail "kelvane login: $out"
  printf '%s\n' "$out" | grep -q '^Click or copy-paste this link within 5 minutes:$' ||
    fail "no link announced: $out"
  printf '%s\n' "$out" | grep "^$front/login/confirm?code=" || fail "no link to $front: $out"
}
jar=$tmp/cookies
# get URL [curl args...]: "<status> <location>" on the first line, then the body.
get() {
  local url=$1
  shift
  curl -s -b "$jar" -c "$jar" -o "$tmp/body" -D "$tmp/head" "$@" "$url" || fail "curl $url"
  awk 'NR==1{s=$2} tolower($1)=="location:"{l=$2} END{print s, l}' "$tmp/head" | tr -d '\r'
}

first=$(link)
answer=$(get "$first")
[ "$answer" = "200 " ] || fail "first sign-in answered $answer"
grep -qi '^cache-control: no-store' "$tmp/head" || fail "the welcome page may be stored"
grep -q "kelvane git setup $front/git" "$tmp/body" || fail "no git setup line"
token=$(grep -A1 'class="token"' "$tmp/body" | grep -oE '[0-9a-f]{48}' | head -1)
[ -n "$token" ] || fail "no token on the welcome page: $(cat "$tmp/body")"
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" \
  "$front/api/changes")
[ "$status" != 401 ] || fail "the API refuses the new token"

answer=$(get "$first")
[ "$answer" = "401 " ] || fail "the link again answered $answer"
grep -q "already been used" "$tmp/body" || fail "no 'already been used' page"

answer=$(get "$(link)")
case $answer in "303 /" | "303 $front/") ;; *) fail "second sign-in answered $answer" ;; esac
answer=$(get "$front/nowhere")
[ "${answer%% *}" = 404 ] || fail "the session opens no page: $answer"

answer=$(get "$front/logout")
[ "${answer%% *}" = 303 ] || fail "logout answered $answer"
answer=$(get "$front/nowhere")
case $answer in "303 "*/login) ;; *) fail "after logout a page answered $answer" ;; esac
[ "$(e2e_sql -c "SELECT count(*) FROM audit_event WHERE actor = '$email' AND action = 'login'")" = 2 ] ||
  fail "two sign-ins not recorded"
echo "ok"
