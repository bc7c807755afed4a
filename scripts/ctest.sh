#!/usr/bin/env bash
# Runs every test of a build: scripts/ctest.sh BUILD_DIR [ctest options...].
# CTEST_JOBS tests at a time (default: twice the number of cores: most tests wait on
# sockets, timers and child servers far more than they compute). When a test fails, what
# its output says of the fault is printed again after the summary: a run's log may be
# read from its tail only, and a sanitizer's report is what tells a crash apart.
set -euo pipefail
build=${1:?build directory}
shift
cd "$build"
status=0
ctest --output-on-failure -j "${CTEST_JOBS:-$(( $(nproc) * 2 ))}" --timeout 600 "$@" || status=$?
if [ "$status" != 0 ] && [ -f Testing/Temporary/LastTest.log ]; then
  # From the first line that names the fault (a sanitizer's report, an uncaught exception,
  # a failed check), else the last lines.
  awk -v keep="${CTEST_FAILED_LINES:-30}" '
    / Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); n = 0; first = -1; out = 0; next }
    /^Output:$/ { out = 1; getline; next }
    /^<end of output>$/ { out = 0; next }
    out {
      if (first < 0 && $0 ~ /(ERROR: [A-Za-z]+Sanitizer|runtime error:|terminate called|Assertion|[Ff]ailure$|QFATAL|ASSERT:)/)
        first = n
      lines[n++] = $0
      next
    }
    /^Test Failed\.$/ {
      from = first >= 0 ? first : (n > keep ? n - keep : 0)
      print "---- " name ", from its output ----"
      for (i = from; i < n && i < from + keep; ++i) print lines[i]
    }' Testing/Temporary/LastTest.log
fi
exit "$status"
