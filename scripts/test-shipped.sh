#!/bin/sh
# Tests the shipped form of the updater (built by scripts/build-shipped.sh):
# - the tests of the aarch64 build that need no appliance sandbox, run under
#   qemu-user (static test programs; ctest starts the emulator itself, so no
#   binfmt_misc registration is needed);
# - the tests that run the updater program, from the native build given (by
#   default build/plain), on the static native updater and then on the static
#   aarch64 updater, which they start under qemu-user inside the sandbox.
#   qemu-user answers every MTD request with ENOSYS, so the runs of the
#   aarch64 updater that write the MTD flash are skipped; the native runs of
#   the same source cover that path.
set -eu
cd "$(dirname "$0")/.."
native=${1:-build/plain}
jobs=$(nproc)

./scripts/build-shipped.sh
cmake --build --preset aarch64-tests -j "$jobs"
echo "== tests of the aarch64 build under qemu-user"
ctest --test-dir build/aarch64 -j "$jobs" --output-on-failure

if [ ! -f "$native/CMakeCache.txt" ]; then
  cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$native" -j "$jobs"
# The test suites that run the updater program.
suites='^(UpdaterCommandLine|UpdateSequence|DiskVersionCheck|RecoveryPatchCheck|UpdaterHookRunTest|FullVolumeCheck|FixtureTest)\.'
for binary in build/static/updater build/aarch64/updater; do
  echo "== tests running $binary"
  UPDATER_TEST_BINARY="$PWD/$binary" ctest --test-dir "$native" -R "$suites" --no-tests=error -j "$jobs" --output-on-failure
done
