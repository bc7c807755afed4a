#!/usr/bin/env bash
# Configures and builds the project into build/ (or $BUILD_DIR); $BUILD_TARGET builds only
# the targets it names, separated by blanks (for example streamhub); $BUILD_JOBS compile
# jobs at a time (default: the cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
type=${BUILD_TYPE:-RelWithDebInfo}
launcher=()
# CCACHE_DISABLE=1 builds without the cache (and so with precompiled headers, when the
# compiler gains from them: cmake/trellis_build_speed.cmake).
if command -v ccache >/dev/null && [ -z "${CCACHE_DISABLE:-}" ]; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths below the checkout are hashed relative to it, so another clone of the tree on
  # the same machine reuses what this one compiled.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${launcher[@]}" "$@" >/dev/null
target=()
if [ -n "${BUILD_TARGET:-}" ]; then
  read -r -a target <<<"$BUILD_TARGET"
  target=(--target "${target[@]}")
fi
cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}" "${target[@]}"
