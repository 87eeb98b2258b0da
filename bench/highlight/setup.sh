# Sourced by scripts/bench: what bench/highlight compares against (Pygments from Debian,
# highlight.js from npm, installed from bench/package.json).
# shellcheck shell=bash
ensure_packages python3-pygments
(cd "$KELVANE_ROOT/bench" && npm install --no-audit --no-fund --silent >/dev/null)
bench_database=no
