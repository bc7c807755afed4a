#!/usr/bin/env bash
# Sets up a machine, builds everything and runs every test: the Check build and its
# install check (scripts/check_install.sh), then the
# sanitizer build with its short fuzz runs (scripts/test_sanitize.sh; SKIP_SANITIZE=1
# leaves it out when iterating).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# A build of its own (build-check/, the Check type) so that tests and the server's
# optimised build in build/ never rebuild each other.
export BUILD_DIR=${BUILD_DIR:-$root/build-check}
export BUILD_TYPE=${BUILD_TYPE:-Check}
source "$root/scripts/timed.sh"
timed setup "$root/scripts/setup.sh"
# Without a compiler cache (as in CI) clang, with its precompiled headers, builds the
# Check tree faster than g++; with a cache the default compiler stays, whose results the
# cache holds. CXX chooses outright.
check_args=()
if [ -n "${CCACHE_DISABLE:-}" ] && [ -z "${CXX:-}" ] && command -v clang++ >/dev/null; then
  check_args=(-DCMAKE_CXX_COMPILER="$(command -v clang++)")
fi
timed "Check build" "$root/scripts/build.sh" "${check_args[@]}"
timed "Check tests" "$root/scripts/ctest.sh" "$BUILD_DIR"
# The library as a host installs it, the example built against it, the Debian packages.
timed "install check" "$root/scripts/check_install.sh"
if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  "$root/scripts/test_sanitize.sh"
fi
