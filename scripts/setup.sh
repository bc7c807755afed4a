#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the project; with --server,
# only what building and running the server needs. Does nothing (and needs no network)
# when everything is already there.
set -euo pipefail

packages=(
  cmake g++ ninja-build ccache pkg-config
  qtbase5-dev libqt5sql5-sqlite
  libboost-dev zlib1g-dev libssl-dev
)
if [ "${1:-}" != --server ]; then
  packages+=(
    clang libclang-rt-14-dev lld
    googletest libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
    fakeroot
    # Qt's private headers: the ThreadSanitizer shim (scripts/test_tsan.sh) reads a queued
    # call's event.
    qtbase5-private-dev
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
