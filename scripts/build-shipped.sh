#!/bin/sh
# Builds the updater that goes into an update package: statically linked
# (glibc, libstdc++, libsodium, json-c), stripped, loading nothing at run
# time. For the appliance (64-bit ARM) into build/aarch64/updater, and the
# same form for this machine into build/static/updater. Fails unless both are
# static executables; shows what was built.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh shipped

for preset in aarch64 static; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

for binary in build/aarch64/updater build/static/updater; do
  echo "== $binary"
  file "$binary"
  readelf -h "$binary" | grep -E '^  (Class|Type|Machine):'
  if readelf -l "$binary" | grep -q INTERP || readelf -d "$binary" | grep -q NEEDED; then
    echo "$binary: not a static executable" >&2
    exit 1
  fi
  readelf -d "$binary"
  echo "size: $(stat -c %s "$binary") bytes"
done
