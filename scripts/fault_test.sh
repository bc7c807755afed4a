#!/usr/bin/env bash
# Long fault rounds by hand. Each round starts real servers whose links run through TCP
# proxies, writes on every server while it injects kill -9 with restarts, SIGSTOP, partitions
# and black holes, heals everything and checks that the servers hold identical tables and
# logs and lost no answered write, and that no server's system time strayed from the wall
# clock or from another's by more than the drift bound (the system test FaultRoundTest,
# given the round's options through its environment). Prints each round's summary (seed,
# faults injected, writes answered and checked, the clocks' worst figures) and the totals;
# a failed round keeps its servers' data and logs (the path is printed), and the script
# then exits with 1. A crash run: --kinds 'kill -9' --seconds 400 (some 20 kills); a
# partition run: --kinds partition --cut 240 --seconds 600.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<USAGE
usage: $0 [--seconds N] [--servers N] [--writers N] [--rounds N] [--seed N] [--converge N] [--kinds LIST]
          [--cut N] [--max-drift N] [--build DIR]
  --seconds   seconds of faults a round (default 120)
  --servers   servers (default 3)
  --writers   writers a server (default 3)
  --rounds    rounds, one after another (default 1)
  --seed      the first round's seed, the next ones count up (default: random)
  --converge  the longest wait for identical servers after the heal, seconds (default 60)
  --kinds     the kinds of fault, comma-separated: 'kill -9', stop, partition, 'black hole'
              (default all)
  --cut       the longest partition or black hole, seconds (default 10 and 20)
  --max-drift the bound on a server's system time from the wall clock and from another's,
              ms (default 50)
  --build     a build directory with tests/system_tests (default build-check; a Sanitize
              build runs with the sanitizer options of CI)
USAGE
}

seconds=120 servers=3 writers=3 rounds=1 seed="" converge=60 kinds="" cut=0 drift=50 build=$root/build-check
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
  esac
  if [ $# -lt 2 ]; then usage >&2; exit 2; fi
  case $1 in
    --seconds) seconds=$2 ;;
    --servers) servers=$2 ;;
    --writers) writers=$2 ;;
    --rounds) rounds=$2 ;;
    --seed) seed=$2 ;;
    --converge) converge=$2 ;;
    --kinds) kinds=$2 ;;
    --cut) cut=$2 ;;
    --max-drift) drift=$2 ;;
    --build) build=$2 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift 2
done
for number in "$seconds" "$servers" "$writers" "$rounds" "$converge" "$cut" "$drift" ${seed:+"$seed"}; do
  case $number in ''|*[!0-9]*) echo "not a number: $number" >&2; exit 2 ;; esac
done

binary=$build/tests/system_tests
if [ ! -x "$binary" ]; then
  echo "no $binary: build it first (BUILD_DIR=$build BUILD_TYPE=Check scripts/build.sh)" >&2
  exit 2
fi
if grep -q '^CMAKE_BUILD_TYPE:STRING=Sanitize' "$build/CMakeCache.txt" 2>/dev/null; then
  source "$root/scripts/sanitizer_env.sh"
fi
seed=${seed:-$((RANDOM * 32 + RANDOM % 32 + 1))}

outputs=$(mktemp -d)
summaries=$outputs/summaries
: >"$summaries"
failed=0
for ((round = 0; round < rounds; ++round)); do
  round_seed=$((seed + round))
  output=$outputs/round-$round_seed.txt
  status=passed
  if ! TRELLIS_INTERNET_TIME_SERVERS= TRELLIS_FAULT_SECONDS=$seconds TRELLIS_FAULT_SERVERS=$servers \
      TRELLIS_FAULT_WRITERS=$writers TRELLIS_FAULT_SEED=$round_seed TRELLIS_FAULT_CONVERGE_SECONDS=$converge \
      TRELLIS_FAULT_KINDS=$kinds TRELLIS_FAULT_CUT_SECONDS=$cut TRELLIS_FAULT_MAX_DRIFT_MS=$drift \
      TRELLIS_FAULT_KEEP=1 "$binary" --gtest_filter='FaultRoundTest.*' >"$output" 2>&1; then
    status=failed
    failed=$((failed + 1))
  fi
  if ! grep -h '^fault round:' "$output" | tee -a "$summaries"; then
    echo "fault round: seed $round_seed: no summary"
  fi
  if [ $status = failed ]; then
    # The failure's details and the round's events; the data directory when kept.
    sed -n '/Failure$/,/^\[  FAILED/p; /^  [0-9.]* s: /p; /data kept in/p' "$output"
    echo "  output: $output"
  fi
done

# Totals over the summaries: the faults by kind, the writes and the clocks.
awk -v rounds="$rounds" -v failed="$failed" '
  {
    if (match($0, /of faults \([^)]*\)/)) {
      n = split(substr($0, RSTART + 11, RLENGTH - 12), kinds, ", ")
      for (i = 1; i <= n; ++i) {
        count = kinds[i]; sub(/.* /, "", count)
        kind = kinds[i]; sub(/ [0-9]+$/, "", kind)
        faults[kind] += count
      }
    }
    if (match($0, /writes: [0-9]+ sent, [0-9]+ answered, [0-9]+ checked/)) {
      split(substr($0, RSTART, RLENGTH), w, /[^0-9]+/)
      sent += w[2]; answered += w[3]; checked += w[4]
    }
    if (match($0, /clocks: [0-9]+ readings, [0-9]+ ms from the wall clock at most, [0-9]+ ms apart/)) {
      split(substr($0, RSTART, RLENGTH), c, /[^0-9]+/)
      readings += c[2]
      if (c[3] > offset) offset = c[3]
      if (c[4] > spread) spread = c[4]
    }
  }
  END {
    line = ""
    for (kind in faults) line = line (line == "" ? "" : ", ") kind " " faults[kind]
    printf "%d rounds, %d failed; faults: %s; writes: %d sent, %d answered, %d checked; " \
      "clocks: %d readings, %d ms from the wall clock at most, %d ms apart at most\n",
      rounds, failed, line, sent, answered, checked, readings, offset + 0, spread + 0
  }' "$summaries"
[ "$failed" -eq 0 ] && rm -rf "$outputs"
[ "$failed" -eq 0 ]
