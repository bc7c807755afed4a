#!/usr/bin/env bash
# The sanitizer half of the tests: builds build-san/ (type Sanitize: AddressSanitizer and
# UndefinedBehaviorSanitizer, the first report stops the program), but only the test
# programs of the sanitizer set (the threaded code's and the decoders': label "sanitize",
# target sanitize_tests, tests/CMakeLists.txt) and, when clang builds them, the fuzz
# targets; runs those tests, then each fuzz target over its corpus and for a few seconds
# more (FUZZ_SECONDS). scripts/test.sh sources this file for its stages; run on its own,
# it prints their summary.
set -euo pipefail

sanitizer_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sanitizer_build=${SAN_BUILD_DIR:-$sanitizer_root/build-san}

with_sanitizer_env() {
  (
    source "$sanitizer_root/scripts/sanitizer_env.sh"
    "$@"
  )
}

sanitizer_stages() {
  local args=(-DTRELLIS_BUILD_BENCH=OFF)
  # clang builds the fuzz targets in the same tree; without it the tests still run under
  # GCC's sanitizers.
  if command -v clang++ >/dev/null; then
    args+=(-DCMAKE_CXX_COMPILER="$(command -v clang++)" -DTRELLIS_BUILD_FUZZ=ON)
  fi
  stage "Sanitize build" env BUILD_DIR="$sanitizer_build" BUILD_TYPE=Sanitize \
    BUILD_TARGET="sanitize_tests fuzz_targets" "$sanitizer_root/scripts/build.sh" "${args[@]}"
  # One test a core here: the sanitizers make the tests compute several times more, and
  # the tests that wait would then wait on each other.
  stage "Sanitize tests" --after "Sanitize build" with_sanitizer_env \
    env CTEST_JOBS="${CTEST_JOBS:-$(nproc)}" "$sanitizer_root/scripts/ctest.sh" "$sanitizer_build" -L '^sanitize$'
  stage "fuzz runs" --after "Sanitize build" \
    "$sanitizer_root/scripts/fuzz.sh" "$sanitizer_build" "${FUZZ_SECONDS:-5}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  source "$sanitizer_root/scripts/timed.sh"
  sanitizer_stages
  stages_summary
fi
