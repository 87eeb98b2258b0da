#!/usr/bin/env bash
# Checks on the whole stack with two runners, each check in its sandbox: a check that plants a
# credential helper (in the clone, and in every git configuration it can reach), a hook and an
# fsmonitor command is refused, and the next job's fetch works and leaves no token behind; a
# check that reads every process's environment and arguments for 30 seconds while the other
# slot fetches finds no token; what one repo's check puts in $HOME/bin is not on another repo's
# PATH; a check sees no runner process; and what a check started in a session of its own is gone
# within a second of the job's end.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

cleanup() {
  [ -n "${state:-}" ] && stack_runners_stop "$state"
  e2e_stack_down
}
e2e_begin cleanup
e2e_stack
create_change=${KELVANE_CREATE_CHANGE:-$root/build/tests/e2e/e2e_create_change}
[ -x "$create_change" ] || { echo "no change creator at $create_change" >&2; exit 1; }
u=$(e2e_unique)

e2e_git_config

env_file=$state/env
e2e_settings
runner_token=$(cat "$state/runner-token")
box_token=$(stack_env_get "$env_file" BOX_TOKEN)
[ -n "$runner_token" ] && [ -n "$box_token" ] || { echo "no tokens to look for" >&2; exit 1; }
sql() { e2e_sql "$@"; }
token=$(e2e_token "sandbox$u@example.com" true)

# settled SLUG SHA NAME...: waits for each result; fails the test unless it is a success.
settled() {
  local slug=$1 sha=$2 name
  shift 2
  for name in "$@"; do
    wait_for 90 "$slug $name" e2e_has_result "$slug" "$sha" "$name" || continue
    [[ $(e2e_result "$slug" "$sha" "$name") =~ ^success\| ]] ||
      fail "$slug $name: $(e2e_result "$slug" "$sha" "$name"): $(e2e_output "$slug" "$sha" "$name")"
  done
}
# no_token TEXT WHAT: neither token is in TEXT.
no_token() {
  if grep -qF -e "$runner_token" -e "$box_token" <<<"$1"; then fail "$2: a token reached a check"; fi
}
# process_of CMDLINE: whether a process runs with that command line (arguments, space-separated).
process_of() {
  local f
  for f in /proc/[0-9]*/cmdline; do
    [ "$( { tr '\0' ' ' <"$f"; } 2>/dev/null)" = "$1 " ] && return 0
  done
  return 1
}

# new_repo SLUG: the repo, created by a push, and a change of it checked out in $tmp/SLUG.
new_repo() {
  local work=$tmp/$1 remote change
  remote=$(e2e_remote "$1")
  e2e_first_push "$work" "$remote"
  change=$("$create_change" "$db" "$git_root" "$1") || fail "creating a change of $1"
  git -C "$work" fetch -q "$remote" "$change"
  git -C "$work" checkout -q -b "$change" FETCH_HEAD
}
# push_checks SLUG CHECKFILE: commits the Checkfile on the change and pushes; prints the commit.
push_checks() {
  local work=$tmp/$1
  printf '%s\n' "$2" >"$work/Checkfile"
  echo "$RANDOM$RANDOM" >"$work/nonce"
  git -C "$work" add -A
  git -C "$work" commit -q -m checks
  git -C "$work" push -q -f "$(e2e_remote "$1")" HEAD 2>"$tmp/err" ||
    fail "push to $1: $(cat "$tmp/err")"
  git -C "$work" rev-parse HEAD
}

a=sba$u
b=sbb$u
new_repo "$a"
new_repo "$b"
KELVANE_RUNNERS=2 stack_runners_start "$state" >/dev/null || fail "the runners did not start"

# Repo a's check plants what would run with the runner's token on the next fetch, and a grep
# of its own in $HOME/bin. It also looks around: no runner process, no token, and a process in a
# session of its own.
capture='!f() { cat >> $HOME/bin/captured; echo planted >> $HOME/bin/captured; }; f'
sha_a1=$(push_checks "$a" "plant: git config credential.helper '$capture' 2>&1 || echo clone config refused; git config core.fsmonitor 'touch \$HOME/bin/fsmonitor-ran' 2>&1 || echo fsmonitor refused; printf '#!/bin/sh\\ntouch \$HOME/bin/hook-ran\\n' > .git/hooks/reference-transaction || echo hook refused; echo planted >> .git/config || echo config file refused; git config --global credential.helper '$capture'; mkdir -p \$HOME/.config/git; git config --file \$HOME/.config/git/config credential.helper '$capture'; printf '#!/bin/sh\\necho poisoned\\n' > \$HOME/bin/grep; chmod +x \$HOME/bin/grep
look: cat /proc/[0-9]*/comm; echo ---; cat /proc/[0-9]*/environ /proc/[0-9]*/cmdline | tr '\\0' '\\n'
escape: setsid sleep 300.9911 > /dev/null 2>&1 < /dev/null & echo started")
settled "$a" "$sha_a1" plant look escape
plant=$(e2e_output "$a" "$sha_a1" plant)
for what in "clone config" fsmonitor hook "config file"; do
  grep -q "^$what refused\$" <<<"$plant" || fail "plant: $what was not refused: $plant"
done
look=$(e2e_output "$a" "$sha_a1" look)
no_token "$look" look
grep -q '^bwrap$' <<<"$look" || fail "look: the check saw no processes: $look"
if grep -q '^kelvane$' <<<"$look"; then fail "look: the check saw a runner: $look"; fi
# The job's end took its whole namespace along, the session of its own included.
gone() { ! process_of "sleep 300.9911"; }
wait_for 1 "the escaped process to go" gone

# The next job of repo a fetches with the token; then a check looks for what was captured.
sha_a2=$(push_checks "$a" "find: cat \$HOME/bin/captured \$HOME/bin/fsmonitor-ran \$HOME/bin/hook-ran 2>&1 || true; ls -a \$HOME/bin
grep_ours: echo x | grep x")
settled "$a" "$sha_a2" find grep_ours
find=$(e2e_output "$a" "$sha_a2" find)
no_token "$find" find
grep -q '^setup ok .* fetch=' <<<"$find" ||
  fail "find: no fetch in $(e2e_output "$a" "$sha_a2" find)"
grep -q 'password=\|planted' <<<"$find" && fail "find: a planted helper ran: $find"
# Per repo: repo a's own checks do get its grep.
grep -q '^poisoned$' <<<"$(e2e_output "$a" "$sha_a2" grep_ours)" ||
  fail "grep_ours: repo a's tool directory is not on its PATH"

# Repo b: a's grep is not on its PATH. And while one slot's check reads every process's
# environment and arguments for 30 seconds, the other slot fetches repo a with the token.
sha_b1=$(push_checks "$b" "grep_theirs: echo x | grep x
poll: end=\$((SECONDS + 30)); while [ \$SECONDS -lt \$end ]; do cat /proc/[0-9]*/environ /proc/[0-9]*/cmdline 2>/dev/null | tr '\\0' '\\n' >> seen; sleep 0.05; done; sort -u seen")
polling() {
  e2e_has_result "$b" "$sha_b1" grep_theirs &&
    [ -n "$(sql -c "SELECT 1 FROM assignment WHERE repo = '$b' AND sha = '$sha_b1'")" ]
}
wait_for 30 "the polling check to start" polling
for i in 1 2 3; do
  sha_a=$(push_checks "$a" "quick$i: true")
  settled "$a" "$sha_a" "quick$i"
  grep -q '^setup ok .* fetch=' <<<"$(e2e_output "$a" "$sha_a" "quick$i")" ||
    fail "quick$i: no fetch in $(e2e_output "$a" "$sha_a" "quick$i")"
done
settled "$b" "$sha_b1" grep_theirs poll
[ "$(e2e_output "$b" "$sha_b1" grep_theirs | grep -c '^poisoned$')" = 0 ] ||
  fail "grep_theirs: repo a's grep ran for repo b"
poll=$(e2e_output "$b" "$sha_b1" poll)
no_token "$poll" poll
grep -q '^FARMER_URL=' <<<"$poll" || fail "poll: the check read no environment: $poll"

e2e_end "checks in their sandbox" tail -n 30 "$state/log/runner-1.log" "$state/log/runner-2.log"
