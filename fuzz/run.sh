#!/usr/bin/env bash
# Runs every fuzz target of a FEN_FUZZ build, each for the given number of seconds.
#
#   fuzz/run.sh BUILD_DIR SECONDS PARALLEL [libFuzzer flags...]
#
# Targets run side by side, at most PARALLEL at a time, one process each. A target reads the
# seed corpus fuzz/corpus/NAME and grows its own working corpus in BUILD_DIR/corpus/NAME (the
# checked-in corpus is never written); crash, timeout, leak and out-of-memory inputs land in
# BUILD_DIR/artifacts/NAME/, the output in BUILD_DIR/logs/NAME.log. At the end each target's
# last status line (executions, coverage, exec/s) is printed; the exit status is 1 when any
# target found a fault.
set -uo pipefail
build=$1
seconds=$2
parallel=$3
shift 3
src=$(cd "$(dirname "$0")" && pwd)
# The sanitizers name functions and lines in their reports through llvm-symbolizer.
[ -x /usr/lib/llvm-16/bin/llvm-symbolizer ] && export PATH="/usr/lib/llvm-16/bin:$PATH"

targets=()
for exe in "$build"/fuzz/*_fuzz; do
  [ -x "$exe" ] && targets+=("$(basename "$exe" _fuzz)")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in $build/fuzz" >&2
  exit 1
fi

run_one() {
  local name=$1
  shift
  local work="$build/corpus/$name" art="$build/artifacts/$name/" log="$build/logs/$name.log"
  mkdir -p "$work" "$art" "$(dirname "$log")"
  local dict=()
  [ -f "$src/$name.dict" ] && dict=("-dict=$src/$name.dict")
  "$build/fuzz/${name}_fuzz" "$work" "$src/corpus/$name" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$art" "$@" >"$log" 2>&1
  echo $? >"$log.status"
}
export -f run_one
export build src seconds

echo "fuzz: ${targets[*]}: ${seconds}s each, ${parallel} at a time; logs in $build/logs/"
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$@"

failed=0
for name in "${targets[@]}"; do
  log="$build/logs/$name.log"
  status=$(cat "$log.status" 2>/dev/null || echo 1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  printf "%-10s %s\n" "$name" "${last:-no status line}"
  if [ "$status" != 0 ]; then
    failed=1
    echo "fuzz: $name stopped with status $status; see $log and $build/artifacts/$name/" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "$log" | head -n 5 >&2
  fi
done
exit $failed
