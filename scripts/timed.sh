# Sourced: the stages of a test run, so that a CI log shows where its time went and what
# failed.
#
#     stage NAME [--after STAGE]... COMMAND...
#
# runs the command (a function too) unless a stage named by --after did not pass, then
# prints the stage's verdict, its wall time, the CPU time its processes took and the load
# average when it began (CPU time is the fairer figure on a shared machine). A failed
# stage does not stop the run: `stages_summary` prints every stage's line again, closes
# with "stages: N passed, N failed" and returns 1 when any stage failed or was skipped.
# `timed NAME COMMAND...` is a stage whose failure ends the script at once.

stage_lines=()
stage_passed=()
stage_failed=()
stage_skipped=()

# The CPU seconds (user and system) of this shell's children that have ended, from the
# kernel's count for the shell itself ($$ even in a subshell).
stage_children_cpu() {
  local ticks
  ticks=$(getconf CLK_TCK)
  sed 's/.*) //' "/proc/$$/stat" | awk -v hz="$ticks" '{ printf "%.0f", ($14 + $15) / hz }'
}

stage() {
  local name=$1 after status=0 verdict start cpu load
  shift
  while [ "${1:-}" = --after ]; do
    after=$2
    shift 2
    if [[ " ${stage_passed[*]} " != *" ${after// /_} "* ]]; then
      stage_skipped+=("${name// /_}")
      stage_lines+=("$(printf '%-16s skipped (%s did not pass)' "$name" "$after")")
      echo "stage: ${stage_lines[-1]}"
      return 0
    fi
  done
  echo "stage: $name begins"
  load=$(cut -d' ' -f1 /proc/loadavg)
  start=$SECONDS
  cpu=$(stage_children_cpu)
  "$@" || status=$?
  cpu=$(( $(stage_children_cpu) - cpu ))
  if [ "$status" -eq 0 ]; then
    verdict=passed
    stage_passed+=("${name// /_}")
  else
    verdict="FAILED (exit $status)"
    stage_failed+=("${name// /_}")
  fi
  stage_lines+=("$(printf '%-16s %-16s %5d s, CPU %6d s, load %s at its start' \
    "$name" "$verdict" $((SECONDS - start)) "$cpu" "$load")")
  echo "stage: ${stage_lines[-1]}"
}

stages_summary() {
  local line
  echo "stage summary:"
  for line in "${stage_lines[@]}"; do echo "  $line"; done
  local failed=$(( ${#stage_failed[@]} + ${#stage_skipped[@]} ))
  if [ ${#stage_skipped[@]} -gt 0 ]; then
    echo "stages: ${#stage_passed[@]} passed, ${#stage_failed[@]} failed, ${#stage_skipped[@]} skipped"
  else
    echo "stages: ${#stage_passed[@]} passed, ${#stage_failed[@]} failed"
  fi
  [ "$failed" -eq 0 ]
}

timed() {
  local name=$1
  shift
  stage "$name" "$@"
  [ ${#stage_failed[@]} -eq 0 ] || exit 1
}
