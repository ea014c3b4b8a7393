#!/usr/bin/env bash
# Runs every benchmark of a build once, briefly (CI keeps them working), or
# for real with QV_BENCH_FULL=1.
set -euo pipefail
build=${1:-build/release}
list=$(cat "$build/benchmarks.txt" 2>/dev/null || true)
args=(--benchmark_min_time=0.01)
[ "${QV_BENCH_FULL:-0}" = 1 ] && args=()
for b in $list; do
  echo "== $b"
  "$build/bench/$b" "${args[@]}"
done
