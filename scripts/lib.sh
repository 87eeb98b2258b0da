# Shared by the scripts: the project root and the package installer.
# shellcheck shell=bash
KELVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the project builds, tests and runs with.
KELVANE_PACKAGES=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates
  googletest libgtest-dev libfmt-dev nlohmann-json3-dev libre2-dev libssl-dev
  libpq-dev libboost-dev libcurl4-openssl-dev
  postgresql-15 postgresql-client-15
  nginx fcgiwrap spawn-fcgi gettext-base python3 ccache
)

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

# configure_build DIR [cmake args...]: configures a Ninja build tree once.
configure_build() {
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$KELVANE_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  fi
}
