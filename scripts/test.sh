#!/usr/bin/env bash
# Sets up a machine, builds everything and runs every test, in stages: the Check build,
# its tests and its install check (scripts/check_install.sh), then the sanitizer half
# (scripts/test_sanitize.sh: the threaded code's and the decoders' test programs under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz targets; SKIP_SANITIZE=1
# leaves it out when iterating). Every stage runs unless a build it needs failed; each
# prints its verdict and time, and the run fails at the end if any stage failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# A build of its own (build-check/, the Check type) so that tests and the server's
# optimised build in build/ never rebuild each other.
export BUILD_DIR=${BUILD_DIR:-$root/build-check}
export BUILD_TYPE=${BUILD_TYPE:-Check}
source "$root/scripts/timed.sh"
source "$root/scripts/test_sanitize.sh"
stage setup "$root/scripts/setup.sh"
# Without a compiler cache (as in CI) clang, with its precompiled headers, builds the
# Check tree faster than g++; with a cache the default compiler stays, whose results the
# cache holds. CXX chooses outright.
check_args=()
if [ -n "${CCACHE_DISABLE:-}" ] && [ -z "${CXX:-}" ] && command -v clang++ >/dev/null; then
  check_args=(-DCMAKE_CXX_COMPILER="$(command -v clang++)")
fi
stage "Check build" "$root/scripts/build.sh" "${check_args[@]}"
stage "Check tests" --after "Check build" "$root/scripts/ctest.sh" "$BUILD_DIR"
# The library as a host installs it, the example built against it, the Debian packages.
stage "install check" --after "Check build" "$root/scripts/check_install.sh"
if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  sanitizer_stages
fi
stages_summary
