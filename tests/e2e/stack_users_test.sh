#!/usr/bin/env bash
# Who may reach what on the whole stack started as root: git's backend runs as a user of its
# own behind a socket that only nginx's workers may use, and no other local user can read the
# settings or the logs, use the socket or reach the database; the hooks still run and pushes still work;
# the farmer's internal routes answer 404 through the front and still work on the farmer.
# Needs root (it switches users); skipped otherwise.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "stack users: needs root, skipped"
  exit 77
fi

cleanup() {
  e2e_stack_down
}
e2e_begin cleanup
e2e_stack
u=$(e2e_unique)

e2e_git_config

env_file=$state/env
front=$(stack_env_get "$env_file" FARMER_URL)
farmer=$(stack_env_get "$env_file" KELVANE_FARMER_URL)
db=$(stack_env_get "$env_file" DATABASE_URL)
git_root=$(stack_env_get "$env_file" GIT_ROOT)
sock=$state/run/fcgiwrap.sock

# as USER COMMAND...: COMMAND run as USER, from a directory everyone may enter.
as() {
  local user=$1
  shift
  (cd / && runuser -u "$user" -- "$@")
}

# user_of PID: the name of the user a process runs as.
user_of() {
  ps -o user= -p "$1" | tr -d ' '
}

# Each part runs as its user.
fcgiwrap_pid=$(cat "$state/run/fcgiwrap.pid")
[ "$(user_of "$fcgiwrap_pid")" = kelvane-git ] ||
  fail "fcgiwrap runs as $(user_of "$fcgiwrap_pid"), want kelvane-git"
nginx_pid=$(cat "$state/nginx/nginx.pid")
workers=$(pgrep -P "$nginx_pid" || true)
[ -n "$workers" ] || fail "nginx has no workers"
for w in $workers; do
  [ "$(user_of "$w")" = kelvane-www ] || fail "an nginx worker runs as $(user_of "$w")"
done
pg_pid=$(head -n 1 "$state/pg/data/postmaster.pid")
[ "$(user_of "$pg_pid")" = postgres ] || fail "PostgreSQL runs as $(user_of "$pg_pid")"

# connects USER: whether USER can open a connection on fcgiwrap's socket.
connects() {
  as "$1" python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])' "$sock" 2>/dev/null
}
connects kelvane-www || fail "nginx's worker user cannot use fcgiwrap's socket"
for who in nobody kelvane-git; do
  if connects "$who"; then fail "$who can use fcgiwrap's socket"; fi
done
# What anyone able to use the socket could do: have git's backend serve a repository with no
# token at all. nobody cannot even connect (above); the root of the problem is gone.

# The farmer's socket, through which nginx reaches it: only nginx's workers (and the farmer)
# may open it, so that only there is the client address nginx forwards believed. Every other
# local user reaches just the port, where the farmer records the peer's own address.
farmer_sock=$(stack_env_get "$env_file" KELVANE_LISTEN_SOCKET)
[ -S "$farmer_sock" ] || fail "no farmer socket at $farmer_sock"
[ "$(stat -c %a:%U:%G "$farmer_sock")" = 660:root:kelvane-www ] ||
  fail "the farmer's socket is $(stat -c %a:%U:%G "$farmer_sock"), want 660:root:kelvane-www"
[ "$(stat -c %a:%U:%G "$(dirname "$farmer_sock")")" = 750:root:kelvane-www ] ||
  fail "the farmer's socket directory is $(stat -c %a:%U:%G "$(dirname "$farmer_sock")")"
connects_farmer() {
  as "$1" python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])' "$farmer_sock" 2>/dev/null
}
connects_farmer kelvane-www || fail "nginx's worker user cannot use the farmer's socket"
for who in nobody kelvane-git kelvane-runner; do
  if connects_farmer "$who"; then fail "$who can use the farmer's socket"; fi
done
# Pages come through it.
code=$(curl -s -o /dev/null -w '%{http_code}' "$front/login") || true
[ "$code" = 200 ] || fail "the sign-in page through the front: status $code, want 200"

# Nobody but root reads the settings; only the backend's group reads the push token.
for who in nobody kelvane-git kelvane-www; do
  for f in "$env_file" "$state/secrets" "$state/pg/url" "$state/pg/password"; do
    [ -e "$f" ] || continue
    if as "$who" cat "$f" >/dev/null 2>&1; then fail "$who can read $f"; fi
  done
done
as kelvane-git cat "$git_root/.kelvane-push-token" >/dev/null 2>&1 ||
  fail "git's backend cannot read the push token"
for who in nobody kelvane-www; do
  if as "$who" cat "$git_root/.kelvane-push-token" >/dev/null 2>&1; then
    fail "$who can read the push token"
  fi
  if as "$who" ls "$git_root" >/dev/null 2>&1; then fail "$who can look into the git root"; fi
done

# The logs are the stack's own: no other local user (a check run by a runner, say) reads them
# or lists their directory.
logs=("$state"/log/*.log "$state"/nginx/*.log "$state/pg/log")
[ -e "$state/log/farmer.log" ] && [ -e "$state/nginx/access.log" ] ||
  fail "the logs are not where this test looks: $(ls "$state/log" "$state/nginx")"
for f in "${logs[@]}"; do
  [ -e "$f" ] || continue
  mode=$(stat -c %a "$f")
  (((8#$mode & 8#137) == 0)) || fail "$f has mode $mode, want 0640 or tighter"
  [ "$(stat -c %U "$f")" = "$(id -un)" ] || [ "$f" = "$state/pg/log" ] ||
    fail "$f belongs to $(stat -c %U "$f")"
  for who in nobody kelvane-git kelvane-www kelvane-runner; do
    if as "$who" cat "$f" >/dev/null 2>&1; then fail "$who can read $f"; fi
  done
done
for who in nobody kelvane-git kelvane-www kelvane-runner; do
  if as "$who" ls "$state/log" >/dev/null 2>&1; then fail "$who can list $state/log"; fi
done

# The database: its socket is out of other users' reach, and TCP wants the password.
pg_port=${db##*:}
pg_port=${pg_port%%/*}
if as nobody psql -X -h "$state/pg/sock" -p "$pg_port" -U postgres -d postgres -c 'SELECT 1' \
  >/dev/null 2>&1; then
  fail "nobody reaches PostgreSQL through its socket"
fi
for url in "postgres://postgres@127.0.0.1:$pg_port/postgres" \
  "postgres://postgres:wrong@127.0.0.1:$pg_port/postgres"; do
  if as nobody env PGCONNECT_TIMEOUT=5 psql -X -w "$url" -c 'SELECT 1' >/dev/null 2>&1; then
    fail "nobody reaches PostgreSQL over TCP with ${url%%@*}"
  fi
done
e2e_sql -c 'SELECT 1' >/dev/null || fail "the stack's own URL does not reach PostgreSQL"

# Pushes work, the backend writes them as its own user, and the hooks reach the farmer.
token=$(e2e_token "users$u@example.com" true)
slug=users$u
remote="http://kelvane:$token@${front#http://}/git/$slug.git"
work=$tmp/work
git init -q "$work"
echo one >"$work/file.txt"
git -C "$work" add file.txt
git -C "$work" commit -q -m one
if git -C "$work" push "$remote" main >"$tmp/push.out" 2>&1; then
  # post-receive ran and reached the farmer on its own port: it printed the farmer's answer,
  # or, while the farmer has no /git-push, the refusal curl got from it, but it never failed
  # to connect.
  grep -q '^remote: kelvane: ' "$tmp/push.out" ||
    fail "the post-receive hook said nothing: $(cat "$tmp/push.out")"
  if grep -Eq "Failed to connect|Couldn't connect|Could not resolve" "$tmp/push.out"; then
    fail "the post-receive hook did not reach the farmer: $(cat "$tmp/push.out")"
  fi
  head=$(git -C "$work" rev-parse HEAD)
  obj=$git_root/$slug.git/objects/${head:0:2}/${head:2}
  if [ -f "$obj" ]; then
    [ "$(stat -c %U:%G "$obj")" = kelvane-git:kelvane-git ] ||
      fail "the pushed object belongs to $(stat -c %U:%G "$obj")"
  else
    packs=$(find "$git_root/$slug.git/objects/pack" -name '*.pack' -user kelvane-git | wc -l)
    [ "$packs" -ge 1 ] || fail "no object written by git's backend"
  fi
  # pre-receive runs too: the base branch exists now and is refused.
  echo again >"$work/file.txt"
  git -C "$work" commit -q -am again
  if git -C "$work" push "$remote" main >"$tmp/err" 2>&1; then
    fail "a push to the base branch was accepted"
  fi
  grep -q 'kelvane: refusing to update refs/heads/main directly.' "$tmp/err" ||
    fail "pre-receive did not refuse: $(cat "$tmp/err")"
  # The farmer, as root, and the backend share the repository both ways.
  git -C "$work" checkout -q -b topic
  echo two >"$work/file.txt"
  git -C "$work" commit -q -am two
  git -C "$work" push -q "$remote" topic 2>"$tmp/err" || fail "second push: $(cat "$tmp/err")"
  git clone -q "$remote" "$tmp/clone" 2>"$tmp/err" || fail "clone: $(cat "$tmp/err")"
  [ "$(git -C "$tmp/clone" rev-parse origin/topic 2>/dev/null)" = "$(git -C "$work" rev-parse HEAD)" ] ||
    fail "the clone does not have the pushed branch"
  # The runners' token clones and fetches, and does nothing else.
  runner_remote="http://kelvane:$(cat "$state/runner-token")@${front#http://}/git/$slug.git"
  git ls-remote "$runner_remote" >/dev/null 2>"$tmp/err" ||
    fail "the runners' token cannot fetch: $(cat "$tmp/err")"
  if git -C "$work" push -q "$runner_remote" topic:runner-topic 2>"$tmp/err"; then
    fail "the runners' token pushed"
  fi
  grep -q 'returned error: 403' "$tmp/err" || fail "the runners' push: $(cat "$tmp/err")"
  answer=$(curl -s -H "Authorization: Bearer $(cat "$state/runner-token")" "$front/api/repos")
  [ "$answer" = "this token may only clone and fetch" ] ||
    fail "the runners' token on the API: $answer"
else
  fail "push: $(cat "$tmp/push.out")"
fi

# The internal routes: 404 through the front, whatever a client puts in; on the farmer's own
# port they still answer their real callers.
status_of() {
  curl -s -o "$tmp/body" -w '%{http_code}' "$@" || true
}
evil=evil$u
for path in /git-auth /git-push; do
  for method in GET POST; do
    code=$(status_of -X "$method" -u "kelvane:$token" -H "Push-Token: x" -H "Kelvane-Repo: $slug" \
      -H "X-Forwarded-Uri: /$evil.git/info/refs?service=git-receive-pack" "$front$path")
    [ "$code" = 404 ] || fail "$method $path through the front: status $code, want 404"
  done
done
[ -e "$git_root/$evil.git" ] && fail "a repository was created through the front's /git-auth"
[ "$(e2e_sql -c "SELECT count(*) FROM repo WHERE slug = '$evil'")" = 0 ] ||
  fail "a repo was registered through the front's /git-auth"
code=$(status_of "$farmer/git-auth")
[ "$code" = 401 ] || fail "/git-auth on the farmer: status $code, want 401"
code=$(status_of -X POST "$farmer/git-push")
[ "$code" = 401 ] || fail "/git-push on the farmer without the token: status $code, want 401"

e2e_end "stack users" tail -n 20 "$state/nginx/error.log" "$state/log/fcgiwrap.log"
