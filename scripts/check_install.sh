#!/usr/bin/env bash
# Checks the library as a host program gets it, from an already built tree ($BUILD_DIR):
# installs it into a temporary prefix, builds the example host program against that
# prefix as a separate CMake project (find_package(trellis)) and runs it against the
# installed streamhub on 127.0.0.1 with an ephemeral port; then makes the Debian packages
# of the same tree, checks what they hold (stripped, their sizes, the unit, the defaults
# file, the triggers) and takes the server package through its life on a scratch root:
# install, remove (which stops a server started on the package's data directory), purge,
# install again, and installs that could not start the service, with its maintainer
# scripts run by dpkg itself (dpkg --root, scripts outside a chroot); the commands that
# would reach this machine's users and services are stand-ins that note what they were
# asked.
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

# The Debian packages of the same tree.
(cd "$build" && cpack -G DEB -B "$work/debs" >/dev/null)
deb() { ls "$work"/debs/$1_[0-9]*.deb; }
server_deb=$(deb streamhub)
runtime_deb=$(deb 'libtrellis[0-9]*')
dev_deb=$(deb libtrellis-dev)
mkdir "$work/root" "$work/control"
for package in "$server_deb" "$runtime_deb" "$dev_deb"; do
  dpkg -x "$package" "$work/root"
  dpkg-deb -e "$package" "$work/control/$(basename "$package")"
done
unit=$work/root/usr/lib/systemd/system/streamhub.service
[ -f "$unit" ] || fail "no systemd unit in the packages"
for line in User=streamhub KillSignal=SIGTERM Restart=on-failure WorkingDirectory=/var/lib/streamhub \
    StateDirectoryMode=0700 EnvironmentFile=-/etc/default/streamhub \
    "ExecStart=/usr/bin/streamhub --data-dir /var/lib/streamhub"; do
  grep -q "^$line" "$unit" || fail "the unit lacks $line"
done
for file in usr/bin/streamhub usr/include/trellis/trellis.h usr/include/trellis/common/api/abstract_ec_connection.h; do
  [ -e "$work/root/$file" ] || fail "no $file in the packages"
done
ls "$work"/root/usr/lib*/libtrellis.so.* "$work"/root/usr/lib*/cmake/trellis/trellisConfig.cmake >/dev/null \
  || fail "no library or CMake package in the packages"
# Programs and libraries ship without symbols; the packages stay small.
for file in "$work"/root/usr/bin/streamhub "$work"/root/usr/lib*/lib*.so.*.*; do
  if readelf -S "$file" | grep -Eq '\.(symtab|debug_info)'; then fail "$(basename "$file") is not stripped"; fi
done
for package in streamhub 'libtrellis[0-9]*'; do
  ls "$work"/debs/$package-dbgsym_[0-9]*.ddeb >/dev/null || fail "no -dbgsym package beside $package"
done
for package in "$server_deb" "$runtime_deb" "$dev_deb"; do
  size=$(dpkg-deb -f "$package" Installed-Size)
  echo "check_install: $(basename "$package"): Installed-Size ${size} KiB"
  [ "$size" -lt 100000 ] || fail "$(basename "$package") installs ${size} KiB"
done
# Both packages with shared libraries tell the dynamic linker's cache.
for package in "$server_deb" "$runtime_deb"; do
  grep -qx 'activate-noawait ldconfig' "$work/control/$(basename "$package")/triggers" \
    || fail "$(basename "$package") has no ldconfig trigger"
done
# The defaults file is a conffile for root alone, and sets nothing: no password ships,
# neither there, nor in the unit, nor in a maintainer script.
defaults=$work/root/etc/default/streamhub
[ -f "$defaults" ] || fail "no /etc/default/streamhub in the packages"
[ "$(stat -c %a "$defaults")" = 600 ] || fail "/etc/default/streamhub has mode $(stat -c %a "$defaults")"
grep -qx /etc/default/streamhub "$work/control/$(basename "$server_deb")/conffiles" \
  || fail "/etc/default/streamhub is no conffile"
grep -q '^#STREAMHUB_ADMIN_PASSWORD=' "$defaults" || fail "/etc/default/streamhub does not say how to set the password"
if grep -Ev '^[[:space:]]*(#|$)' "$defaults" | grep -q .; then fail "/etc/default/streamhub sets something"; fi
if grep -rIiEq "password[A-Z_]*[[:space:]]*=|--password" "$unit" "$work/control"; then
  fail "a package sets a password"
fi
[ "$(find "$work/root/etc" -type f | wc -l)" = 1 ] || fail "the packages ship more than one file in /etc"

# The server package's life on a scratch root.
scratch=$work/scratch
stubs=$work/stubs
calls=$work/calls
users=$work/users
mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates" "$scratch/var/lib/dpkg/triggers" \
  "$scratch/run/systemd/system" "$stubs"
touch "$scratch/var/lib/dpkg/status" "$calls" "$users"
stub() { printf '#!/bin/sh\necho "%s $*" >>"%s"\n%s\n' "$1" "$calls" "${2:-}" >"$stubs/$1"; chmod +x "$stubs/$1"; }
stub systemctl
stub deb-systemd-invoke
stub deb-systemd-helper
stub chown
stub getent "grep -qx \"\$2\" \"$users\""
stub adduser "for a; do last=\$a; done; echo \"\$last\" >>\"$users\""
stub deluser "for a; do last=\$a; done; grep -vx \"\$last\" \"$users\" >\"$users.new\" || true; mv \"$users.new\" \"$users\""
stub delgroup
fakeroot_cmd=()
if [ "$(id -u)" -ne 0 ]; then fakeroot_cmd=(fakeroot); fi
pkg() {
  PATH=$stubs:$PATH:/usr/sbin:/sbin "${fakeroot_cmd[@]}" dpkg --root="$scratch" --force-script-chrootless --force-not-root \
    --force-depends --log=/dev/null "$@" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg $* failed"; }
}
data=$scratch/var/lib/streamhub
installed() {
  [ -x "$scratch/usr/bin/streamhub" ] || fail "$1: no /usr/bin/streamhub"
  [ -d "$data" ] || fail "$1: no data directory"
  [ "$(stat -c %a "$data")" = 700 ] || fail "$1: the data directory has mode $(stat -c %a "$data"), not 700"
  grep -qx streamhub "$users" || fail "$1: no system user"
  grep -q "chown -R streamhub:streamhub $data" "$calls" || fail "$1: the data directory is not the user's"
  grep -q 'deb-systemd-helper enable streamhub.service' "$calls" || fail "$1: the service is not enabled"
  grep -q 'deb-systemd-invoke restart streamhub.service' "$calls" || fail "$1: the service is not started"
}
pkg -i "$runtime_deb" "$server_deb"
installed install
# A server started as the unit starts it (or by hand): the removal stops it, through the
# pid in its data directory's lock file, rather than leave it on the deleted program.
STREAMHUB_ADMIN_PASSWORD=$password "$scratch/usr/bin/streamhub" --data-dir "$data" --listen 127.0.0.1:0 \
  >"$work/unit-server.log" 2>&1 &
server_pid=$!
for _ in $(seq 300); do
  grep -q '^listening on ' "$work/unit-server.log" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/unit-server.log" >&2; fail "the installed server did not start"; }
  sleep 0.1
done
grep -q '^listening on ' "$work/unit-server.log" || fail "the installed server did not start listening"
: >"$calls"
pkg -r streamhub
grep -q 'deb-systemd-invoke stop streamhub.service' "$calls" || fail "remove: the service is not stopped first"
# Ended (a process that ended has no program, even before its parent reaps it).
if readlink "/proc/$server_pid/exe" >/dev/null 2>&1; then fail "remove: the server runs on"; fi
wait "$server_pid" || true
server_pid=
grep -q "stopping the server that runs on $data" "$work/dpkg.out" || { cat "$work/dpkg.out" >&2; fail "remove: no word of the stop"; }
[ ! -e "$scratch/usr/bin/streamhub" ] || fail "remove: /usr/bin/streamhub stays"
[ -d "$data" ] || fail "remove: the data directory went (only a purge removes it)"
: >"$calls"
pkg -P streamhub
[ ! -e "$data" ] || fail "purge: the data directory stays"
[ ! -e "$scratch/etc/default/streamhub" ] || fail "purge: /etc/default/streamhub stays"
! grep -qx streamhub "$users" || fail "purge: the system user stays"
if grep -qi 'warning' "$work/dpkg.out"; then cat "$work/dpkg.out" >&2; fail "purge: warnings"; fi
# Again, over a data directory some earlier install left with another owner.
mkdir -p "$data"
touch "$data/server-id"
: >"$calls"
pkg -i "$server_deb"
installed reinstall
# A start that fails, and a machine without systemd: the install says the server is not running.
stub deb-systemd-invoke "exit 1"
pkg -i "$server_deb"
grep -q 'the service did not start' "$work/dpkg.out" || { cat "$work/dpkg.out" >&2; fail "a failed start is not told"; }
rmdir "$scratch/run/systemd/system"
pkg -i "$server_deb"
grep -q 'systemd is not running here, so the service was not started' "$work/dpkg.out" \
  || { cat "$work/dpkg.out" >&2; fail "an install without systemd does not say the server is not running"; }
echo "check_install: installed package, example host program and Debian packages are fine"
