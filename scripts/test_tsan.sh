#!/usr/bin/env bash
# The test programs of the threaded code under ThreadSanitizer, by hand (not part of
# scripts/test.sh: on CI's two cores it would add more time than the whole run may take):
#     scripts/test_tsan.sh [ctest options...]     e.g. -R 'Transport|MessageBus'
# Builds build-tsan/ (type Tsan, clang; TSAN_BUILD_DIR chooses another directory) and runs
# the tests of the set "tsan" (tests/CMakeLists.txt); the first report of a test stops it
# with a failure.
# Qt is not instrumented: each program carries tests/sanitizers/tsan_qt_shim.cpp, which
# tells the sanitizer what Qt's mutexes, read-write locks, wait conditions, thread pool and
# events order; accesses made inside the uninstrumented libraries themselves are not counted
# (ignore_noninstrumented_modules). tests/sanitizers/tsan.supp names what is left to
# suppress, and why.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TSAN_BUILD_DIR:-$root/build-tsan}
if ! command -v clang++ >/dev/null; then
  echo "test_tsan: needs clang++" >&2
  exit 1
fi

source "$root/scripts/timed.sh"
stage "Tsan build" env BUILD_DIR="$build" BUILD_TYPE=Tsan BUILD_TARGET=tsan_tests "$root/scripts/build.sh" \
  -DTRELLIS_BUILD_BENCH=OFF -DTRELLIS_BUILD_FUZZ=OFF -DCMAKE_CXX_COMPILER="$(command -v clang++)"

supp=$root/tests/sanitizers
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$supp/tsan.supp"
stage "Tsan tests" --after "Tsan build" "$root/scripts/ctest.sh" "$build" -L '^tsan$' "$@"
stages_summary
