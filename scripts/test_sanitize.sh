#!/usr/bin/env bash
# The sanitizer half of the tests: builds build-san/ (type Sanitize: AddressSanitizer and
# UndefinedBehaviorSanitizer, the first report stops the program), runs every test in it,
# then, when clang built them, each fuzz target for a few seconds (FUZZ_SECONDS).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SAN_BUILD_DIR:-$root/build-san}
args=(-DTRELLIS_BUILD_BENCH=OFF)
# clang builds the fuzz targets in the same tree; without it the tests still run under
# GCC's sanitizers.
if command -v clang++ >/dev/null; then
  args+=(-DCMAKE_CXX_COMPILER="$(command -v clang++)" -DTRELLIS_BUILD_FUZZ=ON)
fi
source "$root/scripts/timed.sh"
timed "Sanitize build" env BUILD_DIR="$build" BUILD_TYPE=Sanitize "$root/scripts/build.sh" "${args[@]}"

source "$root/scripts/sanitizer_env.sh"
# One test a core here: the sanitizers make the tests compute several times more, and
# the tests that wait on child servers would then wait on each other.
timed "Sanitize tests" env CTEST_JOBS="${CTEST_JOBS:-$(nproc)}" "$root/scripts/ctest.sh" "$build"
timed "fuzz runs" "$root/scripts/fuzz.sh" "$build" "${FUZZ_SECONDS:-5}"
