#!/usr/bin/env bash
# Builds the Debian packages (streamhub, libtrellisN, libtrellis-dev, stripped, and the
# -dbgsym packages with their debug information) of an optimised build for /usr into
# build-package/ (or $BUILD_DIR):
#
#     scripts/package.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build-package}
export BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
"$root/scripts/build.sh" -DCMAKE_INSTALL_PREFIX=/usr -DTRELLIS_BUILD_TESTS=OFF -DTRELLIS_BUILD_BENCH=OFF
(cd "$BUILD_DIR" && cpack -G DEB)
ls "$BUILD_DIR"/*.deb
ls "$BUILD_DIR"/*.ddeb 2>/dev/null || true
