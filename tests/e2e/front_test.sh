#!/usr/bin/env bash
# The front web server as scripts/stack starts it (nginx, fcgiwrap, git's HTTP backend) in front
# of a stand-in farmer: git requests pass only what the farmer's callback accepts, the hooks
# learn the pusher from the callback alone, nothing but <slug>.git is ever served from the git
# root, and everything else reaches the farmer unbuffered.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

cleanup() {
  stack_front_stop "$state"
  stack_kill_group "$tmp/standin.pid"
  if [ -n "${events_pid:-}" ]; then kill "$events_pid" 2>/dev/null || true; fi
}
e2e_begin cleanup
state=$tmp/state

e2e_git_config

git_root=$tmp/git
mkdir -p "$git_root"
echo "TOP-SECRET-FILE" >"$git_root/secret.txt"
echo "PUSH-TOKEN-FILE" >"$git_root/.kelvane-push-token"
chmod 0600 "$git_root/.kelvane-push-token"
bare=$git_root/app.git
git init -q --bare -b main "$bare"
git -C "$bare" config http.receivepack true
# The hook records the environment git's backend gave it, where git's backend may write.
hook_env=$git_root/hook.env
cat >"$bare/hooks/post-receive" <<EOF
#!/bin/sh
cat >/dev/null
env >"$hook_env"
EOF
chmod 0755 "$bare/hooks/post-receive"
# Repositories whose names are no slugs: they must stay out of reach.
git init -q --bare "$git_root/App.git"
git init -q --bare "$git_root/my.app.git"

work=$tmp/seed
git init -q "$work"
echo one >"$work/file.txt"
git -C "$work" add file.txt
git -C "$work" commit -q -m one
git -C "$work" push -q "$bare" main 2>/dev/null
rm -f "$hook_env"

farmer_port=$(free_port)
seen_log=$tmp/farmer.log
: >"$seen_log"
# The front reaches the farmer through its socket; the hooks (and nothing else) use the port.
stack_users
mkdir -p "$state/run"
farmer_sock=$(stack_farmer_socket "$state")
stack_spawn "$tmp/standin.pid" "$tmp/standin.out" \
  python3 "$root/tests/e2e/fixtures/farmer_standin.py" "$farmer_port" "$seen_log" "$farmer_sock"
stack_wait_port "$farmer_port" "$(cat "$tmp/standin.pid")" 10 || {
  cat "$tmp/standin.out" >&2
  exit 1
}
for _ in $(seq 1 100); do
  [ -S "$farmer_sock" ] && break
  sleep 0.05
done
# A port found free may be taken before nginx binds it: then another one.
for attempt in 1 2 3; do
  front_port=$(free_port)
  while [ "$front_port" = "$farmer_port" ]; do front_port=$(free_port); done
  status=0
  stack_front_start "$state" "$git_root" "$front_port" "$farmer_port" "$farmer_sock" || status=$?
  [ "$status" = 2 ] || break
done
[ "$status" = 0 ] || exit 1
front=http://127.0.0.1:$front_port

# An event stream must arrive as it is written, not when it ends (5 s later): read it for 3 s
# in the background while the rest runs.
curl -sN --max-time 3 "$front/events" >"$tmp/events" &
events_pid=$!

# status_of ARGS...: the HTTP status curl got; body and headers in $tmp.
status_of() {
  curl -s -o "$tmp/body" -D "$tmp/headers" -w '%{http_code}' "$@" || true
}

# Without credentials: the farmer's challenge and its words come through.
code=$(status_of "$front/git/app.git/info/refs?service=git-upload-pack")
[ "$code" = 401 ] || fail "no credentials: status $code, want 401"
grep -qi '^WWW-Authenticate: Basic realm="kelvane git"'$'\r''$' "$tmp/headers" ||
  fail "no credentials: no challenge in $(cat "$tmp/headers")"
[ "$(grep -ci '^WWW-Authenticate' "$tmp/headers")" = 1 ] || fail "no credentials: challenges $(cat "$tmp/headers")"
[ "$(cat "$tmp/body")" = unauthorized ] || fail "no credentials: body $(cat "$tmp/body")"
grep -qi '^Content-Type: text/plain; charset=utf-8'$'\r''$' "$tmp/headers" ||
  fail "no credentials: content type in $(cat "$tmp/headers")"
if git clone -q "$front/git/app.git" "$tmp/anon" 2>"$tmp/anon.err"; then
  fail "clone without credentials succeeded"
fi

# A token the farmer refuses: 401, and no challenge since the farmer sent none.
code=$(status_of -u x:revoked "$front/git/app.git/info/refs?service=git-upload-pack")
[ "$code" = 401 ] || fail "refused token: status $code, want 401"
if grep -qi '^WWW-Authenticate' "$tmp/headers"; then fail "refused token: challenge sent"; fi
[ "$(cat "$tmp/body")" = unauthorized ] || fail "refused token: body $(cat "$tmp/body")"

# Clone and push with the good token; the client's own subject headers must not count.
clone=$tmp/clone
if git clone -q "http://x:good-token@127.0.0.1:$front_port/git/app.git" "$clone" 2>"$tmp/err"; then
  [ "$(cat "$clone/file.txt")" = one ] || fail "clone: wrong content"
  echo two >"$clone/file.txt"
  git -C "$clone" commit -q -am two
  if git -C "$clone" -c http.extraHeader='Kelvane-Subject: mallory@example.com' \
    -c http.extraHeader='HTTP_KELVANE_SUBJECT: mallory@example.com' \
    push -q origin main 2>"$tmp/err"; then
    [ "$(git -C "$bare" rev-parse main)" = "$(git -C "$clone" rev-parse HEAD)" ] ||
      fail "push: bare repository did not move"
    if [ -f "$hook_env" ]; then
      grep -qx 'HTTP_KELVANE_SUBJECT=alice@example.com' "$hook_env" ||
        fail "hook: subject $(grep KELVANE_SUBJECT "$hook_env" || echo none)"
      if grep -q mallory "$hook_env"; then fail "hook: the client's subject got through"; fi
      if grep -Eq 'good-token|eDpnb29kLXRva2Vu|Basic' "$hook_env"; then
        fail "hook: the token reached the hook's environment"
      fi
      grep -qx "KELVANE_FARMER_URL=http://127.0.0.1:$farmer_port" "$hook_env" ||
        fail "hook: KELVANE_FARMER_URL missing"
      grep -qx "KELVANE_PUSH_TOKEN_FILE=$git_root/.kelvane-push-token" "$hook_env" ||
        fail "hook: KELVANE_PUSH_TOKEN_FILE missing"
    else
      fail "hook did not run"
    fi
    # A push larger than git's post buffer goes out chunked and must stream through whole.
    head -c 3000000 /dev/urandom >"$clone/big.bin"
    git -C "$clone" add big.bin
    git -C "$clone" commit -q -m big
    if git -C "$clone" push -q origin main 2>"$tmp/err"; then
      [ "$(git -C "$bare" rev-parse main)" = "$(git -C "$clone" rev-parse HEAD)" ] ||
        fail "large push: bare repository did not move"
    else
      fail "large push: $(cat "$tmp/err")"
    fi
  else
    fail "push: $(cat "$tmp/err")"
  fi
else
  fail "clone with token: $(cat "$tmp/err")"
fi
status_of -u x:good-token "$front/git/app.git/info/refs?service=git-receive-pack&x=%2F" >/dev/null
git_end=$(wc -l <"$seen_log")

# Nothing outside <slug>.git, and nothing but git's own paths inside it, is served. The first
# list is refused by the front itself: neither the callback nor the farmer sees a path that is
# under /git once cleaned (a path that leaves /git is the farmer's, even if it began there).
front_refused=(
  /git /git/ /git/app.git /git/secret.txt /git/.kelvane-push-token /git/app.git/../secret.txt
  /git/../git/secret.txt /git/app.git/../../secret.txt /git/%2e%2e/git/secret.txt
  /git/app.git/%2e%2e/secret.txt /git/..%2fgit%2fsecret.txt /git/a/b.git/info/refs
  /git/App.git/info/refs /git/.git/info/refs /git/my.app.git/info/refs
  /git/app.git.git/info/refs /git/app.git/info%20refs /git/app.git/info/refs%0d%0aX-Injected:%20y
  /git/app.git/info/refs%3Fservice=git-receive-pack
  "/git/app.git/info/refs%00?service=git-upload-pack"
)
# Inside the repository but none of git's paths: git's backend refuses them.
backend_refused=(
  /git/app.git/ /git/app.git/config /git/app.git/hooks/post-receive /git/app.git/description
  /git/app.git/objects/../config
)
refuse() {
  local path code
  for path in "$@"; do
    code=$(status_of --path-as-is -u x:good-token "$front$path")
    case $code in
      400 | 403 | 404) ;;
      *) fail "$path: status $code, want a refusal" ;;
    esac
    if grep -Eq 'TOP-SECRET|PUSH-TOKEN|\[core\]|cat >/dev/null' "$tmp/body"; then
      fail "$path: served a file from the git root"
    fi
  done
}
refuse "${front_refused[@]}"
refused_end=$(wc -l <"$seen_log")
refuse "${backend_refused[@]}"

# The farmer's internal routes are not there from outside, however they are spelled; only
# nginx's own subrequest reaches /git-auth (above), and the hooks call /git-push on the farmer.
internal_before=$(wc -l <"$seen_log")
for path in /git-auth /git-push //git-auth /git-auth/ /git-auth/x /%67it-auth /./git-push \
  "/git-auth?x=1" /git/../git-auth; do
  for method in GET POST; do
    code=$(status_of --path-as-is -X "$method" -u x:good-token -H 'Push-Token: PUSH-TOKEN-FILE' \
      -H 'X-Forwarded-Uri: /made.git/info/refs?service=git-receive-pack' "$front$path")
    [ "$code" = 404 ] || fail "$method $path through the front: status $code, want 404"
  done
done
[ "$(wc -l <"$seen_log")" = "$internal_before" ] ||
  fail "internal routes reached the farmer: $(tail -n +$((internal_before + 1)) "$seen_log")"

# Everything else goes to the farmer, with the client's address and host, without its subject.
curl -s -o /dev/null -H 'Kelvane-Subject: mallory@example.com' -H 'X-Forwarded-For: 10.6.6.6' \
  "$front/dashboard"

# What the farmer saw: the git requests' callbacks, then the refused paths, then the rest.
python3 - "$seen_log" "$git_end" "$refused_end" "127.0.0.1:$front_port" <<'EOF' ||
import json, posixpath, sys, urllib.parse
log, git_end, refused_end, host = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
seen = [json.loads(line) for line in open(log)]
ok = True
def want(cond, what):
    global ok
    if not cond:
        print(what, file=sys.stderr)
        ok = False

calls = [c for c in seen[:git_end] if c["path"] == "/git-auth"]
uris = [c["forwarded_uri"] for c in calls]
for u in ["/app.git/info/refs?service=git-upload-pack",
          "/app.git/info/refs?service=git-receive-pack",
          "/app.git/git-receive-pack",
          "/app.git/info/refs?service=git-receive-pack&x=%2F"]:
    want(u in uris, "callback: no X-Forwarded-Uri %r in %r" % (u, uris))
want(all(c["body_bytes"] == 0 and c["content_length"] in (None, "0")
         and c["transfer_encoding"] is None for c in calls), "callback: a body was sent")
want(all(c["kelvane_subject"] is None for c in calls), "callback: the client's subject came along")

def under_git(p):
    p = posixpath.normpath(urllib.parse.unquote(p.split("?")[0]))
    return p == "/git" or p.startswith("/git/")
bad = [c["path"] for c in seen[git_end:refused_end]
       if c["path"] == "/git-auth" or under_git(c["path"]) or c["x_injected"]]
want(not bad, "refused paths reached the farmer: %r" % bad)
want(all(c["via"] == "socket" for c in seen), "the front used the farmer's port: %r"
     % [c for c in seen if c["via"] != "socket"])

page = [c for c in seen[refused_end:] if c["path"] == "/dashboard"]
want(len(page) == 1 and page[0]["host"] == host and page[0]["x_forwarded_for"] == "127.0.0.1"
     and page[0]["kelvane_subject"] is None, "proxied request: %r" % page)
sys.exit(0 if ok else 1)
EOF
  fail "what the farmer saw (above)"

wait "$events_pid" || true
events_pid=
grep -q 'data: one' "$tmp/events" || fail "event stream buffered: got '$(cat "$tmp/events")'"

e2e_end "front web server" tail -n 20 "$state/nginx/error.log"
