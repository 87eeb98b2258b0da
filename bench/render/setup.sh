# Sourced by scripts/bench: what bench/render compares against (Jinja2 from Debian, Pug from
# npm, installed from bench/package.json).
# shellcheck shell=bash
ensure_packages python3-jinja2
(cd "$KELVANE_ROOT/bench" && npm install --no-audit --no-fund --silent >/dev/null)
bench_database=no
