#!/usr/bin/env bash
# Runs every benchmark in the given build directory. Each benchmark reports its speed as
# a ratio against a baseline measured in the same run.
set -euo pipefail
dir=${1:?usage: run-bench.sh build-dir}
found=0
for b in "$dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
[ "$found" = 1 ] || echo "no benchmarks built"
