#!/usr/bin/env bash
# Fuzzes the view parser (with rendering), the expression compiler and every scanner of the
# diff highlighter with libFuzzer, one target after another, and reports what each run found.
#   scripts/bench fuzz [--seconds N] [--only NAME...]
# NAME is parse, expr or highlight-<scanner> (highlight-go, highlight-ruby...). Each run keeps
# its corpus in build-fuzz/corpus/NAME and writes crashing inputs to build-fuzz/crashes/NAME-*.
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib.sh"

seconds=600
only=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --seconds=*) seconds=${1#*=}; shift ;;
    --only) shift; while [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; do only+=("$1"); shift; done ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

ensure_packages clang-16 libclang-rt-16-dev
build=${KELVANE_FUZZ_BUILD_DIR:-$KELVANE_ROOT/build-fuzz}
# libstdc++ 12 shows <expected> to clang only with the concepts level raised.
configure_build "$build" -DCMAKE_CXX_COMPILER=clang++-16 -DKELVANE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined"
cmake --build "$build" --target fuzz_parse fuzz_expr fuzz_highlight -- -j"$(nproc)"

seeds=$KELVANE_ROOT/bench/fuzz/seeds
declare -A scanner_file=(
  [c]=x.c [css]=x.css [go]=x.go [wev]=x.wev [html]=x.html [js]=x.js [json]=x.json
  [lua]=x.lua [markdown]=x.md [ruby]=x.rb [shell]=x.sh [sql]=x.sql
)
targets=(parse expr)
for s in c css go wev html js json lua markdown ruby shell sql; do targets+=("highlight-$s"); done
if [ ${#only[@]} -gt 0 ]; then targets=("${only[@]}"); fi

mkdir -p "$build/crashes"
summary=()
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  mkdir -p "$corpus"
  case $t in
    parse) bin=fuzz_parse; seed=$seeds/wev; dict=(-dict="$seeds/wev.dict"); env=() ;;
    expr) bin=fuzz_expr; seed=$seeds/expr; dict=(-dict="$seeds/wev.dict"); env=() ;;
    highlight-*)
      s=${t#highlight-}
      [ -n "${scanner_file[$s]:-}" ] || { echo "no scanner $s" >&2; exit 2; }
      bin=fuzz_highlight; seed=$seeds/code/$s; dict=(); env=(FUZZ_FILENAME="${scanner_file[$s]}") ;;
    *) echo "unknown target $t" >&2; exit 2 ;;
  esac
  log=$build/fuzz-$t.log
  before=$(find "$build/crashes" -name "$t-*" | wc -l)
  echo "fuzzing $t for ${seconds}s" >&2
  # -fork keeps going past a crash, so one finding does not end the run early.
  env "${env[@]}" "$build/bench/fuzz/$bin" "$corpus" "$seed" "${dict[@]}" -max_len=4096 \
    -timeout=10 -rss_limit_mb=2048 -max_total_time="$seconds" -fork=1 -ignore_crashes=1 \
    -ignore_timeouts=1 -ignore_ooms=1 -artifact_prefix="$build/crashes/$t-" >"$log" 2>&1 || true
  after=$(find "$build/crashes" -name "$t-*" | wc -l)
  runs=$(grep -o 'exec/s: [0-9]*\|#[0-9]*' "$log" | grep -o '^#[0-9]*' | tail -1 | tr -d '#')
  summary+=("fuzz $t: ${seconds}s, ${runs:-?} inputs, $((after - before)) new crashing inputs")
done
printf '%s\n' "${summary[@]}"
find "$build/crashes" -type f | sed 's/^/crash: /'
