#!/bin/sh
# The builds of scripts/test.sh beyond the plain one, one after another:
#
#   scripts/test-builds.sh LOGDIR STEP...
#
# STEP is shipped (both static updaters and the aarch64 test programs), vm
# (tests/vm/setup.sh), sanitize or fuzz. Each writes its output to
# LOGDIR/STEP.log and then its exit status to LOGDIR/STEP.status; the first
# that fails ends the list.
set -eu
cd "$(dirname "$0")/.."
logs=$1
shift
jobs=$(nproc)

for step in "$@"; do
  status=0
  case $step in
    shipped)
      { ./scripts/build-shipped.sh && cmake --build --preset aarch64-tests -j "$jobs"; } ;;
    vm) ./tests/vm/setup.sh ;;
    sanitize | fuzz)
      { cmake --preset "$step" >/dev/null && cmake --build --preset "$step" -j "$jobs"; } ;;
    *) echo "test-builds.sh: no step $step" ; false ;;
  esac >"$logs/$step.log" 2>&1 || status=$?
  echo "$status" >"$logs/$step.status"
  [ "$status" -eq 0 ] || exit 1
done
