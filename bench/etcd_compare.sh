#!/usr/bin/env bash
# Builds and runs the streamhub-against-etcd comparison (bench/etcd_compare_bench.cpp),
# installing Debian's etcd-server first when etcd is missing. Arguments go to the program
# (--seconds S, --rounds N, --updates N). BUILD_DIR names the build (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
if ! command -v etcd >/dev/null 2>&1 && [ ! -x /usr/bin/etcd ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y etcd-server
fi
if [ ! -d "$build" ]; then
  BUILD_DIR=$build BUILD_TARGET=etcd_compare_bench "$root/scripts/build.sh"
else
  cmake --build "$build" --target etcd_compare_bench streamhub -j "${JOBS:-3}"
fi
exec "$build/bench/etcd_compare_bench" "$@"
