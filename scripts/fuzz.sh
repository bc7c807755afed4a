#!/usr/bin/env bash
# Runs every fuzz target of a build for a bounded time from its seed corpus:
#     scripts/fuzz.sh BUILD_DIR [SECONDS]   (default 5 per target)
# New inputs go to a scratch directory, never into the committed corpora; a crash file is
# kept in BUILD_DIR/fuzz-artifacts/ and fails the run. The targets named in
# tests/fuzz/known_failures.txt still run, but their failure is only reported: each line
# names a fault being mended elsewhere, and goes once the fix is in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build directory}" && pwd)
seconds=${2:-5}
shopt -s nullglob
targets=("$build"/tests/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets in $build (they need clang and TRELLIS_BUILD_FUZZ=ON)"
  exit 0
fi
known=$(grep -v '^\s*#' "$root/tests/fuzz/known_failures.txt" 2>/dev/null | awk '{print $1}' || true)
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
# One target a core at a time: each run is single-threaded and bound by its time limit.
jobs=$(nproc)
run_target() {
  local binary=$1 name scratch status=0
  name=$(basename "$binary")
  scratch=$(mktemp -d)
  # Leaks are left to the tests: Qt keeps process-lifetime allocations a fuzz run sees.
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -detect_leaks=0 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$scratch" "$root/tests/fuzz/corpus/$name" \
    >"$artifacts/$name.log" 2>&1 || status=$?
  rm -rf "$scratch"
  echo "$status" >"$artifacts/$name.status"
}
for binary in "${targets[@]}"; do
  rm -f "$artifacts/$(basename "$binary").status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$binary" &
done
wait

failed=0
for binary in "${targets[@]}"; do
  name=$(basename "$binary")
  log=$artifacts/$name.log
  if [ "$(cat "$artifacts/$name.status")" = 0 ]; then
    echo "fuzz: $name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs," \
      "$(grep -o 'cov: [0-9]*' "$log" | tail -1)"
  elif grep -qx "$name" <<<"$known"; then
    echo "fuzz: $name: fails, a known fault waiting on its fix (tests/fuzz/known_failures.txt):"
    grep -m1 -E 'ERROR|Assertion|runtime error' "$log" || true
  else
    echo "fuzz: $name FAILED; log $log, input in $artifacts:"
    tail -n 40 "$log"
    failed=1
  fi
done
exit $failed
