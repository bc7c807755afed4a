#!/usr/bin/env bash
# Sets up a machine, builds the server program only and starts it on its defaults (data in
# ./data, listening on 127.0.0.1:7001). Extra arguments go to streamhub. The build's
# progress goes to standard error; the first build compiles the whole library (10 to 20
# minutes on a small machine), later ones only what changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/setup.sh" --server
echo "run: building streamhub in $build" >&2
BUILD_DIR="$build" BUILD_TARGET=streamhub "$root/scripts/build.sh" >&2
echo "run: starting $build/streamhub/streamhub" >&2
exec "$build/streamhub/streamhub" "$@"
