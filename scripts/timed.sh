# Sourced: `timed NAME COMMAND...` runs the command and then prints how long it took, so
# that a CI log shows where its time went.
timed() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "timed: $name took $((SECONDS - start)) s"
}
