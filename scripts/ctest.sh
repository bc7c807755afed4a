#!/usr/bin/env bash
# Runs every test of a build: scripts/ctest.sh BUILD_DIR [ctest options...].
# CTEST_JOBS tests at a time (default: the number of cores).
set -euo pipefail
build=${1:?build directory}
shift
cd "$build"
ctest --output-on-failure -j "${CTEST_JOBS:-$(nproc)}" --timeout 600 "$@"
