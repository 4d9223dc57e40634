#!/bin/sh
# Checks the house format, builds the updater twice (plain, and with
# ASan+UBSan) and runs every test on
# both, then builds the shipped form (static; native and aarch64) and tests it
# (scripts/test-shipped.sh) and on a real kernel in a VM (tests/vm/run.sh),
# then runs every fuzz target for a short while on its corpus.
#
# The tests spend much of their time waiting for the programs they start and
# the VM keeps one core busy, so the work is laid over itself: after the
# plain build, the other builds run one after another at the lowest priority
# (scripts/test-builds.sh), taking what the tests leave idle, and the VM tests
# run beside the sanitizer build's tests and the fuzz targets. Each build's
# output is shown when the tests first need it, the VM tests' at the end.
set -eu
cd "$(dirname "$0")/.."
# What the builds and tests use; the VM tests' set-up installs its own
# (scripts/deps.sh vm) beside the builds.
./scripts/deps.sh tests shipped

# Every C++ file as .clang-format lays it out; the script names the others
# (apply with: ./scripts/check-format.sh | xargs clang-format-14 -i).
if ! unformatted=$(./scripts/check-format.sh); then
  echo "test.sh: not in the house format:" >&2
  echo "$unformatted" >&2
  exit 1
fi

jobs=$(nproc)
# The builds are the presets of CMakePresets.json, in build/PRESET.
cmake --preset plain >/dev/null
cmake --build --preset plain -j "$jobs"

logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
# Each line of work in a session of its own, so that an early end takes it
# along. The VM's set-up (downloads, then a kernel module) goes beside the
# builds.
setsid nice -n 19 ./scripts/test-builds.sh "$logs" shipped sanitize fuzz &
builds=$!
setsid nice -n 19 ./scripts/test-builds.sh "$logs" vm &
vm_setup=$!
sessions="$builds $vm_setup"
stop() {
  for session in $sessions; do kill -TERM -- "-$session" 2>/dev/null || true; done
}
trap stop EXIT
trap 'exit 1' INT TERM

# await_build STEP PID: waits for a step of the background builds (PID the
# line it is in), shows its output, fails with it.
await_build() {
  while [ ! -f "$logs/$1.status" ] && ps -o stat= -p "$2" | grep -qv Z; do
    sleep 1
  done
  cat "$logs/$1.log"
  if [ "$(cat "$logs/$1.status" 2>/dev/null)" != 0 ]; then
    echo "test.sh: the $1 build failed" >&2
    exit 1
  fi
}

echo "== tests (plain build)"
ctest --preset plain -j "$jobs"
# The suite fails the flash at a spread of the update's requests; here at
# every one of them, the test's eight parts (in place and switched, four
# each) in two programs side by side, every other part each, and with them
# the power cuts before every request of a switching update.
echo "== flash faults at every request of an update (plain build)"
faults=$(mktemp -d)
pids=""
for parts in "InPlace_0 InPlace_2 Switched_0 Switched_2" "InPlace_1 InPlace_3 Switched_1 Switched_3"; do
  filter=""
  for part in $parts; do
    filter="$filter:UpdateSequenceFaults.*/$part"
  done
  [ "${parts%% *}" = InPlace_1 ] && filter="$filter:SwitchingUpdate.PowerCutAtAnyRequest*"
  UPDATER_FAULT_MATRIX=full build/plain/updater_tests --gtest_brief=1 \
    --gtest_filter="${filter#:}" >"$faults/${parts%% *}" 2>&1 &
  pids="$pids $!"
done
status=0
for pid in $pids; do wait "$pid" || status=1; done
cat "$faults"/*
rm -rf "$faults"
[ "$status" -eq 0 ] || exit 1

echo "== building the shipped form"
await_build shipped "$builds"
./scripts/test-shipped.sh plain

# The shipped aarch64 updater on a real kernel: Debian's arm64 kernel in a VM,
# the flash on Linux's own MTD driver, power cuts included (tests/vm/run.sh).
echo "== VM tests (set-up)"
await_build vm "$vm_setup"
setsid ./tests/vm/run.sh >"$logs/vm-tests.log" 2>&1 &
vm_tests=$!
sessions="$sessions $vm_tests"

echo "== building with the sanitizers"
await_build sanitize "$builds"
echo "== tests (sanitize build)"
ctest --preset sanitize -j "$jobs"

echo "== building the fuzz targets"
await_build fuzz "$builds"
echo "== fuzz targets (10 s each)"
./scripts/fuzz.sh check 10

echo "== VM tests"
status=0
wait "$vm_tests" || status=$?
# (the builds ended before; waited for, they count in the command's time)
wait $builds $vm_setup || true
cat "$logs/vm-tests.log"
[ "$status" -eq 0 ]
