#!/usr/bin/env bash
# Sets up a machine, builds the server and starts it on its defaults
# (data in ./data, listening on 127.0.0.1:7001). Extra arguments go to streamhub.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" >/dev/null
exec "${BUILD_DIR:-$root/build}/streamhub/streamhub" "$@"
