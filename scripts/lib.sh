# Shared by the scripts: the project root and the package installer.
# shellcheck shell=bash
KELVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the project builds, tests and runs with.
KELVANE_PACKAGES=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates
  googletest libgtest-dev libfmt-dev nlohmann-json3-dev libre2-dev libssl-dev
  libpq-dev libboost-dev libcurl4-openssl-dev
  postgresql-15 postgresql-client-15
  nginx fcgiwrap spawn-fcgi gettext-base python3 ccache nodejs
  chromium bubblewrap zsh
)

# npm packages the tests and the local stack use, kept in .local/npm: s3rver, the
# S3-compatible server that object storage runs against locally.
KELVANE_NPM_DIR=$KELVANE_ROOT/.local/npm
KELVANE_NPM_PACKAGES=(s3rver@3.7.1)
KELVANE_S3RVER=$KELVANE_NPM_DIR/node_modules/.bin/s3rver

# Installs what is missing; does nothing (quickly) when everything is there.
ensure_packages() {
  local missing=()
  local p
  for p in "${KELVANE_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Installs the npm packages that are missing; does nothing (quickly) when all are there.
ensure_npm_packages() {
  local p missing=()
  for p in "${KELVANE_NPM_PACKAGES[@]}"; do
    [ -f "$KELVANE_NPM_DIR/node_modules/${p%@*}/package.json" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing from npm: ${missing[*]}" >&2
  mkdir -p "$KELVANE_NPM_DIR"
  npm install --prefix "$KELVANE_NPM_DIR" --no-audit --no-fund --loglevel=error "${missing[@]}" \
    >/dev/null
}

# configure_build DIR [cmake args...]: configures a Ninja build tree with these arguments. A
# tree this function configured with the same ones (kept in DIR/.kelvane-configure) is left as
# it is; one configured with others, or first by hand, is configured afresh (cmake --fresh), so
# that an option changed or left out (a sanitizer, the build type) takes effect instead of the
# cached one.
configure_build() {
  local dir=$1 want
  shift
  want=$(printf '%s\n' "$@")
  if [ -f "$dir/build.ninja" ] && [ -f "$dir/.kelvane-configure" ] &&
    [ "$(cat "$dir/.kelvane-configure")" = "$want" ]; then
    return 0
  fi
  local fresh=()
  if [ -f "$dir/CMakeCache.txt" ]; then
    echo "configuring $dir afresh with: $*" >&2
    fresh=(--fresh)
  fi
  rm -f "$dir/.kelvane-configure"
  cmake "${fresh[@]}" -S "$KELVANE_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  printf '%s\n' "$want" >"$dir/.kelvane-configure"
}

# port_busy PORT: something accepts connections on 127.0.0.1:PORT.
port_busy() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# free_port: a port on 127.0.0.1 that nothing listens on, outside the kernel's range for
# outgoing connections (/proc/sys/net/ipv4/ip_local_port_range): a port inside it can be taken
# by any program's outgoing connection between this check and the bind. A server started on it
# may still lose it to another one; callers retry such a start on a fresh port.
free_port() {
  local lo=32768 hi=60999 below above pick p
  if [ -r /proc/sys/net/ipv4/ip_local_port_range ]; then
    read -r lo hi </proc/sys/net/ipv4/ip_local_port_range || true
  fi
  # Candidates: 10000 up to the range, and above it.
  below=$((lo > 10000 ? lo - 10000 : 0))
  above=$((hi < 65535 ? 65535 - hi : 0))
  if [ $((below + above)) -eq 0 ]; then
    echo "no port outside the ephemeral range $lo-$hi" >&2
    return 1
  fi
  for _ in $(seq 1 50); do
    pick=$(((RANDOM * 32768 + RANDOM) % (below + above)))
    if [ "$pick" -lt "$below" ]; then
      p=$((10000 + pick))
    else
      p=$((hi + 1 + pick - below))
    fi
    if ! port_busy "$p"; then
      echo "$p"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# kill_and_wait [-g] PID: TERM to the process (with -g, to the process group it leads), up to
# 5 s for it to end, then KILL. Returns at once when nothing runs under PID.
kill_and_wait() {
  local target
  if [ "$1" = -g ]; then
    target=-$2
  else
    target=$1
  fi
  [[ ${target#-} =~ ^[0-9]+$ ]] || return 0
  kill -0 -- "$target" 2>/dev/null || return 0
  kill -TERM -- "$target" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 -- "$target" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -KILL -- "$target" 2>/dev/null || true
  for _ in $(seq 1 40); do
    kill -0 -- "$target" 2>/dev/null || return 0
    sleep 0.05
  done
}

# ensure_system_user NAME: a system user NAME with a group of the same name, no home and no
# shell, made when missing. Needs root.
ensure_system_user() {
  getent passwd "$1" >/dev/null && return 0
  # Another start may make it at the same moment.
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$1" || getent passwd "$1" >/dev/null
}

# random_hex BYTES: that many random bytes as lower-case hexadecimal.
random_hex() {
  od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'
}
