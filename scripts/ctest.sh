#!/usr/bin/env bash
# Runs every test of a build: scripts/ctest.sh BUILD_DIR [ctest options...].
# CTEST_JOBS tests at a time (default: twice the number of cores: most tests wait on
# sockets, timers and child servers far more than they compute).
set -euo pipefail
build=${1:?build directory}
shift
cd "$build"
ctest --output-on-failure -j "${CTEST_JOBS:-$(( $(nproc) * 2 ))}" --timeout 600 "$@"
