#!/bin/sh
# Builds the updater twice (plain, and with ASan+UBSan) and runs every test on
# both, then every fuzz target for a short while on its corpus.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh

jobs=$(nproc)
for variant in plain sanitize; do
  dir="build/$variant"
  sanitize=OFF
  [ "$variant" = sanitize ] && sanitize=ON
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_SANITIZE=$sanitize >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests ($variant build)"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
done
echo "== fuzz targets (10 s each)"
./scripts/fuzz.sh check 10
