#!/usr/bin/env bash
# The systemd units in deploy/, as an operator installs them (ExecStart pointed at this build's
# kelvane): systemd-analyze verify accepts them without a word, refuses them while ExecStart
# names a program that is not there, and rates their exposure within bounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${KELVANE_BIN:-$root/build/src/cmd/kelvane}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# render UNIT_FILE PROGRAM DIR: the unit with its ExecStart program replaced.
render() {
  mkdir -p "$3"
  sed "s|^ExecStart=/usr/local/bin/kelvane |ExecStart=$2 |" "$root/deploy/$1" >"$3/$1"
}

# unit file, the unit name to check, the highest exposure allowed (systemd's scale times ten)
units=(
  "kelvane-farmer.service kelvane-farmer.service 20"
  "kelvane-runner@.service kelvane-runner@1.service 45"
)
for entry in "${units[@]}"; do
  read -r file name exposure <<<"$entry"
  grep -q '^ExecStart=/usr/local/bin/kelvane ' "$root/deploy/$file" ||
    fail "$file: ExecStart does not run /usr/local/bin/kelvane"

  render "$file" "$bin" "$tmp/good"
  if ! out=$(systemd-analyze verify "$tmp/good/$name" 2>&1) || [ -n "$out" ]; then
    fail "$name: systemd-analyze verify: $out"
  fi
  if ! systemd-analyze security --offline=yes --threshold="$exposure" "$tmp/good/$name" \
    >"$tmp/security.txt" 2>&1; then
    fail "$name: exposure above $exposure: $(tail -n 1 "$tmp/security.txt")"
  fi

  # The check would be worthless if a missing program went through.
  render "$file" "$tmp/no-such-kelvane" "$tmp/bad"
  if systemd-analyze verify "$tmp/bad/$name" >/dev/null 2>&1; then
    fail "$name: verify accepted an ExecStart that names a missing program"
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "systemd units: all checks passed"
