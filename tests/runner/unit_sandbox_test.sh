#!/usr/bin/env bash
# The runner's systemd unit lets its checks' sandbox work: the runner of this build starts, its
# one sandboxed command passing, under the unit's settings. systemd is used when it runs here
# (systemd-run with the unit's [Service] settings); otherwise, as root, the settings that
# change /proc (ProtectProc, ProcSubset, ProtectKernelTunables, ProtectKernelLogs) are rebuilt
# the way systemd makes them, in a mount namespace of the test's own, and the runner starts
# there as an unprivileged user.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${KELVANE_BIN:-$root/build/src/cmd/kelvane}
unit=$root/deploy/kelvane-runner@.service
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 0755 "$tmp"

setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }

# The runner's settings: a farmer that is not there (it keeps retrying after its start).
cat >"$tmp/env" <<ENV
FARMER_URL=http://127.0.0.1:9
HOME=$tmp/home
RUNNER_SLOT=1
PATH=/usr/local/bin:/usr/bin:/bin
ENV

if [ "$(systemctl is-system-running 2>/dev/null || true)" != offline ] &&
  command -v systemd-run >/dev/null && [ "$(id -u)" = 0 ]; then
  mode=systemd
  props=()
  while IFS= read -r line; do
    case $line in
      ExecStart=* | Environment=* | EnvironmentFile=* | Restart* | Type=* | User=* | Group=* | \
        StateDirectory* | KillMode=*) ;;
      *=*) props+=(-p "$line") ;;
    esac
  done < <(sed -n '/^\[Service\]/,/^\[/p' "$unit" | grep -v '^[[#]')
  mkdir -p "$tmp/home"
  chown nobody "$tmp/home"
  out=$(timeout 20 systemd-run --wait --pipe --quiet -p User=nobody -p Group=nogroup \
    -p "EnvironmentFile=$tmp/env" -p "ReadWritePaths=$tmp" "${props[@]}" \
    timeout 3 "$bin" runner 2>&1) || true
else
  mode=emulated
  if [ "$(id -u)" != 0 ]; then
    echo "needs root (or a running systemd)" >&2
    exit 77
  fi
  mkdir -p "$tmp/home"
  chown nobody "$tmp/home"
  cat >"$tmp/inside.sh" <<'SH'
set -e
unit_setting() { sed -n "s/^$1=//p" "$UNIT" | tail -n 1; }
# What systemd does for each setting, in this mount namespace.
if [ -n "$(unit_setting ProtectProc)$(unit_setting ProcSubset)" ]; then
  opts=hidepid=$(unit_setting ProtectProc)
  [ "$opts" = hidepid= ] && opts=hidepid=default
  [ -n "$(unit_setting ProcSubset)" ] && opts=$opts,subset=$(unit_setting ProcSubset)
  mount -t proc -o "$opts" proc /proc
fi
if [ "$(unit_setting ProtectKernelTunables)" = yes ]; then
  mount --bind /proc/sys /proc/sys
  mount -o remount,bind,ro /proc/sys
fi
if [ "$(unit_setting ProtectKernelLogs)" = yes ]; then
  mount --bind /dev/null /proc/kmsg
fi
set -a
. "$ENVFILE"
set +a
exec setpriv --reuid=nobody --regid=nogroup --clear-groups timeout 3 "$BIN" runner
SH
  out=$(UNIT=$unit ENVFILE=$tmp/env BIN=$bin unshare --mount --pid --fork \
    --propagation private bash "$tmp/inside.sh" 2>&1) || true
fi

if grep -q 'the check sandbox does not work' <<<"$out" || ! grep -q '^starting box ' <<<"$out"; then
  echo "FAIL ($mode): the runner did not start under $unit's settings:" >&2
  echo "$out" >&2
  exit 1
fi
echo "runner unit ($mode): the sandbox works under its settings"
