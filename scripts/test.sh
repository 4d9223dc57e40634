#!/bin/sh
# Checks the house format, builds the updater twice (plain, and with
# ASan+UBSan) and runs every test on
# both, then builds the shipped form (static; native and aarch64) and tests it
# (scripts/test-shipped.sh) and on a real kernel in a VM (tests/vm/run.sh),
# then runs every fuzz target for a short while on its corpus.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh

# Every C++ file as .clang-format lays it out; the script names the others
# (apply with: ./scripts/check-format.sh | xargs clang-format-14 -i).
if ! unformatted=$(./scripts/check-format.sh); then
  echo "test.sh: not in the house format:" >&2
  echo "$unformatted" >&2
  exit 1
fi

jobs=$(nproc)
# The builds are the presets of CMakePresets.json, in build/PRESET.
for preset in plain sanitize; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== tests ($preset build)"
  ctest --preset "$preset" -j "$jobs"
  if [ "$preset" = plain ]; then
    # The suite fails the flash at a spread of the update's requests; here at
    # every one of them, the test's parts in two programs side by side.
    echo "== flash faults at every request of an update ($preset build)"
    faults=$(mktemp -d)
    pids=""
    # Eight parts (in place and switched, four each): every other one per
    # program. The power cuts before every request of a switching update
    # run with them.
    for parts in "0 2 4 6" "1 3 5 7"; do
      filter=""
      for part in $parts; do
        filter="$filter:UpdateSequenceFaults.*/$part"
      done
      [ "$parts" = "1 3 5 7" ] && filter="$filter:SwitchingUpdate.PowerCutAtAnyRequest*"
      UPDATER_FAULT_MATRIX=full "build/$preset/updater_tests" --gtest_brief=1 \
        --gtest_filter="${filter#:}" >"$faults/${parts%% *}" 2>&1 &
      pids="$pids $!"
    done
    status=0
    for pid in $pids; do wait "$pid" || status=1; done
    cat "$faults"/*
    rm -rf "$faults"
    [ "$status" -eq 0 ] || exit 1
  fi
done
./scripts/test-shipped.sh plain

# The shipped aarch64 updater on a real kernel: Debian's arm64 kernel in a VM,
# the flash on Linux's own MTD driver, power cuts included (tests/vm/run.sh).
echo "== VM tests"
./tests/vm/run.sh
echo "== fuzz targets (10 s each)"
./scripts/fuzz.sh check 10
