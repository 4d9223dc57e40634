#!/bin/sh
# Tests the shipped form of the updater (built by scripts/build-shipped.sh):
# - the tests of the aarch64 build that need no appliance sandbox, run under
#   qemu-user (static test programs; ctest starts the emulator itself, so no
#   binfmt_misc registration is needed);
# - the tests that run the updater program, from the native build of the
#   preset given (by default plain, in build/plain), on the static native
#   updater and then on the static
#   aarch64 updater, which they start under qemu-user inside the sandbox.
#   qemu-user answers every MTD request with ENOSYS, so the runs of the
#   aarch64 updater that write the MTD flash are skipped; the native runs of
#   the same source cover that path.
set -eu
cd "$(dirname "$0")/.."
native=${1:-plain}
jobs=$(nproc)

./scripts/build-shipped.sh
cmake --build --preset aarch64-tests -j "$jobs"
echo "== tests of the aarch64 build under qemu-user"
ctest --preset aarch64 -j "$jobs"

if [ ! -f "build/$native/CMakeCache.txt" ]; then
  cmake --preset "$native" >/dev/null
fi
cmake --build --preset "$native" -j "$jobs"
# The test suites that run the updater program.
suites='^(UpdaterCommandLine|UpdateSequence|UpdateSequenceFaults|UpdateSequenceKills|SwitchingUpdate|DiskVersionCheck|RecoveryPatchCheck|UpdaterHookRunTest|FullVolumeCheck|FixtureTest)\.'
for binary in build/static/updater build/aarch64/updater; do
  echo "== tests running $binary"
  UPDATER_TEST_BINARY="$PWD/$binary" ctest --preset "$native" -R "$suites" --no-tests=error -j "$jobs"
done
