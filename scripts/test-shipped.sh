#!/bin/sh
# Tests the shipped form of the updater (built by scripts/build-shipped.sh):
# - its install component (cmake --install --component shipped);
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
# The install component of the shipped form: the one program, where the
# release's packaging takes it.
echo "== cmake --install build/aarch64 --component shipped"
prefix=$(mktemp -d)
cmake --install build/aarch64 --component shipped --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -type f -o -type l)
if [ "$installed" != ./lib/updater/aarch64/updater ] ||
  ! cmp -s "$prefix/lib/updater/aarch64/updater" build/aarch64/updater; then
  echo "test-shipped.sh: the shipped component installed: $installed" >&2
  rm -rf "$prefix"
  exit 1
fi
rm -rf "$prefix"
echo "   lib/updater/aarch64/updater, the build's"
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
