#!/usr/bin/env bash
# Checks the library as a host program gets it, from an already built tree ($BUILD_DIR):
# installs it into a temporary prefix, builds the example host program against that
# prefix as a separate CMake project (find_package(trellis)) and runs it against the
# installed streamhub on 127.0.0.1 with an ephemeral port; then makes the Debian packages
# of the same tree and unpacks them into a scratch root with dpkg -x to check what they
# hold.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-check}
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check_install: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root/examples" -B "$work/examples" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" "${launcher[@]}" >/dev/null
cmake --build "$work/examples" -j 3 >/dev/null
pc_dir=$(dirname "$(find "$prefix" -name trellis.pc | head -1)")
PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs trellis | grep -q -- "-ltrellis" \
  || fail "pkg-config does not find trellis"

# The installed server, with a password made up for this run only.
password=$(head -c 18 /dev/urandom | base64)
mkdir "$work/data"
STREAMHUB_ADMIN_PASSWORD=$password "$prefix/bin/streamhub" --data-dir "$work/data" \
  --listen 127.0.0.1:0 >"$work/server.log" 2>&1 &
server_pid=$!
url=
for _ in $(seq 300); do
  url=$(sed -n 's/^listening on //p' "$work/server.log" | head -1)
  if [ -n "$url" ]; then break; fi
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; fail "the server did not start"; }
  sleep 0.1
done
[ -n "$url" ] || fail "the server did not start listening"
TRELLIS_PASSWORD=$password timeout 120 "$work/examples/save_camera" "$url" \
  || { cat "$work/server.log" >&2; fail "the example host program failed"; }
kill "$server_pid"
wait "$server_pid" || true
server_pid=

# The Debian packages of the same tree, unpacked as dpkg would place them.
(cd "$build" && cpack -G DEB -B "$work/debs" >/dev/null)
mkdir "$work/root"
for deb in "$work"/debs/*.deb; do dpkg -x "$deb" "$work/root"; done
unit=$work/root/usr/lib/systemd/system/streamhub.service
[ -f "$unit" ] || fail "no systemd unit in the packages"
for line in User=streamhub KillSignal=SIGTERM Restart=on-failure WorkingDirectory=/var/lib/streamhub \
    "ExecStart=/usr/bin/streamhub --data-dir /var/lib/streamhub"; do
  grep -q "^$line" "$unit" || fail "the unit lacks $line"
done
for file in usr/bin/streamhub usr/include/trellis/trellis.h usr/include/trellis/common/api/abstract_ec_connection.h; do
  [ -e "$work/root/$file" ] || fail "no $file in the packages"
done
ls "$work"/root/usr/lib*/libtrellis.so.* "$work"/root/usr/lib*/cmake/trellis/trellisConfig.cmake >/dev/null \
  || fail "no library or CMake package in the packages"
# No password ships: neither the unit nor a maintainer script sets one.
mkdir "$work/control"
for deb in "$work"/debs/*.deb; do dpkg-deb -e "$deb" "$work/control/$(basename "$deb")"; done
[ ! -e "$work/root/etc" ] || fail "the packages ship files in /etc"
if grep -rIiEq "password[A-Z_]*[[:space:]]*=|--password" "$unit" "$work/control"; then
  fail "a package sets a password"
fi
echo "check_install: installed package, example host program and Debian packages are fine"
