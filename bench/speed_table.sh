#!/usr/bin/env bash
# Prints the whole speed table in one run: streamhub against etcd (bench/etcd_compare.sh,
# which installs Debian's etcd-server when it is missing), replication per hop and
# catch-up against the SQLite apply floor, the transport against a loopback socket, and
# the library client against a bare client; then the commit path's figures per change
# (bench/commit_path_bench.cpp: update-mutex time per batch, changes per flush,
# statements, bytes written, context switches). Each program's own output is kept in
# $OUT (default a new temporary directory); the table at the end gathers the "ROW" lines
# they print, every ratio taken within its own program's run.
#
# BUILD_DIR names the release build (default build/, built here when missing or stale).
# QUICK=1 runs every phase shorter (a smoke run, not figures to quote).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build}
out=${OUT:-$(mktemp -d /tmp/speed_table-XXXXXX)}
mkdir -p "$out"

programs=(etcd_compare_bench replication_bench transport_bench client_load_bench commit_path_bench streamhub)
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  BUILD_TYPE=Release BUILD_TARGET=streamhub "$root/scripts/build.sh"
fi
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target "${programs[@]}"

if [ "${QUICK:-0}" = 1 ]; then
  etcd_args=(--seconds 1 --rounds 1 --updates 5000)
  replication_args=(--seconds 1 --samples 50 --catchup 5000)
  client_args=(--requests 1000)
  commit_args=(--seconds 1)
else
  etcd_args=(--seconds 3 --rounds 3 --updates 20000)
  replication_args=(--seconds 5 --samples 300 --catchup 100000)
  client_args=(--requests 10000)
  commit_args=(--seconds 3)
fi

run() {
  local name=$1; shift
  echo "== $name (output in $out/$name.txt)" >&2
  if ! "$@" >"$out/$name.txt" 2>&1; then
    echo "   $name failed; its last lines:" >&2
    tail -5 "$out/$name.txt" >&2
  fi
}
run etcd_compare "$root/bench/etcd_compare.sh" "${etcd_args[@]}"
run replication "$BUILD_DIR/bench/replication_bench" "${replication_args[@]}"
run transport "$BUILD_DIR/bench/transport_bench"
run client_load "$BUILD_DIR/bench/client_load_bench" "${client_args[@]}"
run commit_path "$BUILD_DIR/bench/commit_path_bench" "${commit_args[@]}"

echo
echo "speed table ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end)"
cat "$out"/etcd_compare.txt "$out"/replication.txt "$out"/transport.txt "$out"/client_load.txt \
  | awk -F'\t' '
    BEGIN { printf "%-72s %14s %14s %7s %9s\n", "row", "ours", "reference", "ratio", "target" }
    $1 == "ROW" {
      verdict = ""
      split($6, goal, " ")
      if ($5 != "n/a") {
        ratio = $5 + 0; bound = goal[2] + 0
        met = (goal[1] == ">=") ? ratio >= bound : ratio <= bound
        verdict = met ? "met" : "MISSED"
      }
      printf "%-72s %14s %14s %7s %9s  %s\n", $2, $3, $4, $5, $6, verdict
    }'
echo
cat "$out"/commit_path.txt
