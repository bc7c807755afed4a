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
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
# The library as a host installs it, the example built against it, the Debian packages.
"$root/scripts/check_install.sh"
if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  "$root/scripts/test_sanitize.sh"
fi
