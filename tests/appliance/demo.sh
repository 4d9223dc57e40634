#!/bin/sh
# Demo: a complete update of a simulated appliance. It builds the updater,
# the package tool updpkg and the simulated appliance, makes a sample update
# package with updpkg create from its parts (boot images, a system tree and
# the freshly built updater) on /volume1 of an eMMC model that runs the
# previous release 6.2-7321, where updpkg verifies its checksum.tarn, checks
# it against the installed release and shows the plan for the machine's flash;
# then it runs the normal update to 6.2-7393 and shows its progress as it
# happens (with a legend and the time of each phase), the flash, the boot
# partition, the recovery patch and the staged files before and after, the
# logs (with what the updater and the tools it ran wrote to their output,
# and the messages the simulated machine makes it log marked as expected),
# and at the end a table that compares every medium with the package.
# Needs root (the appliance is a sandbox of namespaces, loop devices and FUSE).
#
#   tests/appliance/demo.sh [--keep [DIR]]
#
# --keep keeps the work directory (made below DIR, by default /tmp): the
# flash image, the boot and system partition images and the logs after the
# run, for a look afterwards; the demo says where it is.
set -eu
usage() {
  echo "usage: $0 [--keep [DIR]]" >&2
  exit 2
}
keep=no
parent=${TMPDIR:-/tmp}
while [ $# -gt 0 ]; do
  case $1 in
    --keep)
      keep=yes
      if [ $# -gt 1 ] && [ "${2#-}" = "$2" ]; then
        parent=$2
        shift
      fi
      ;;
    --help | -h)
      sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *) usage ;;
  esac
  shift
done
if [ "$(id -u)" != 0 ]; then
  echo "demo.sh: needs root: it installs the Debian packages it uses and runs the" >&2
  echo "appliance in namespaces, on loop devices and FUSE (try: sudo $0)" >&2
  exit 77
fi
if [ "$keep" = yes ]; then
  mkdir -p "$parent"
  parent=$(cd "$parent" && pwd)
fi
cd "$(dirname "$0")/../.."
began=$(date +%s)

# Runs a command, saying every 30 seconds that it is still at work.
with_ticks() {
  what=$1
  shift
  (
    seconds=0
    while sleep 30; do
      seconds=$((seconds + 30))
      echo "   ... $what: ${seconds} s so far"
    done
  ) &
  ticker=$!
  status=0
  "$@" || status=$?
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  return "$status"
}

echo "== demo: a simulated appliance updated from release 6.2-7321 to 6.2-7393"
# UPDATER_DEMO_BUILD names a finished build tree to use as it is (the test
# suite runs the demo that way); otherwise the plain build is made here.
if [ -n "${UPDATER_DEMO_BUILD:-}" ]; then
  build=$UPDATER_DEMO_BUILD
  echo "   using the build in $build"
else
  build=$(pwd)/build/plain
  echo "== installing what is missing of the Debian packages the demo uses (scripts/deps.sh demo:"
  echo "   the compiler, cmake, ninja, the libraries the updater, updpkg and the flash simulator"
  echo "   link, xz-utils and e2fsprogs; a few minutes on a fresh machine, nothing when all are there)"
  with_ticks "installing" ./scripts/deps.sh demo
  echo "== building, in $build: the updater, the package tool updpkg, and the simulated"
  echo "   appliance (appliance_run, and the flash simulator flashsim); a first build compiles"
  echo "   about 100 files, several minutes on a small machine"
  with_ticks "configuring" cmake --preset plain --log-level=WARNING
  with_ticks "building" cmake --build --preset plain --target updater updpkg appliance_run flashsim
fi
built=$(date +%s)
run="$build/tests/appliance/appliance_run"

work=$(mktemp -d "$parent/updater-demo.XXXXXX")
# What appliance_run is told beyond the demo's own options.
set --
if [ "$keep" = yes ]; then
  kept="$work/after"
  set -- --save "$kept"
else
  trap 'rm -rf "$work"' EXIT
fi
root="$work/root"
package="$root/volume1/upd@te"
boot="$work/boot"
mkdir -p "$package" "$root/etc.defaults" "$work/rootfs/etc.defaults" "$boot" "$root/usr/local/bin"
# A running system, as the update front end starts the updater on (without
# /initrd it would be the installation environment).
mkdir -p "$root/initrd"

# The appliance: model and installed release 6.2-7321.
cat > "$root/etc.defaults/tarninfo.conf" <<'END'
unique="tarn_demo_model"
os_name="Osprey"
support_emmc_boot="yes"
END
cat > "$root/etc.defaults/VERSION" <<'END'
majorversion="6"
minorversion="2"
buildphase="2"
buildnumber="7321"
productversion="6.2"
END
# Its boot partition: kernel, ramdisk and vendor blob of 6.2-7321.
head -c 1572864 /dev/urandom > "$boot/zImage"
head -c 2097152 /dev/urandom > "$boot/rd.gz"
head -c 32768 /dev/urandom > "$boot/vendor"
echo "installed" > "$boot/checksum.tarn"

# The parts of release 6.2-7393 for the same model, as a release engineer
# has them: the boot images, the system tree and the updater (built for
# this machine, so a test build). The eMMC boot partition keeps its ramdisk
# as rd.gz, which the boot-file steps verify against the package's line for
# it: the package describes the one this model's partition holds.
parts="$work/parts"
mkdir -p "$parts"
head -c 196608 /dev/urandom > "$parts/RedBoot.msys"
head -c 1703936 /dev/urandom > "$parts/zImage"
head -c 2228224 /dev/urandom > "$parts/rd.bin"
head -c 32768 /dev/urandom > "$parts/vendor"
sed 's/7321/7393/' "$root/etc.defaults/VERSION" > "$work/rootfs/etc.defaults/VERSION"
head -c 1048576 /dev/urandom > "$work/rootfs/payload.bin"
echo "== the update package, made by updpkg create from its parts"
"$build/updpkg" create "$package" --model tarn_demo_model --version 6.2 --build 7393 --phase 3 \
  --system "$work/rootfs" --updater "$build/updater" --test-build \
  --zimage "$parts/zImage" --ramdisk "$parts/rd.bin" --boot-ramdisk "$boot/rd.gz" \
  --redboot "$parts/RedBoot.msys" --vendor "$parts/vendor" --flash-size 8M
echo
# The release engineer's tool, run in the appliance: it reads the machine's
# installed release and its flash there.
cp "$build/updpkg" "$root/usr/local/bin/updpkg"

echo "== the update package (/volume1/upd@te)"
ls -l "$package"
echo
status=0
"$run" --root "$root" --emmc --volume /volume1=2G \
  --boot-file zImage="$boot/zImage" --boot-file rd.gz="$boot/rd.gz" \
  --boot-file vendor="$boot/vendor" --boot-file checksum.tarn="$boot/checksum.tarn" \
  --need-flash --watch-progress --show-flash --show-disks --list /volume1 --show-logs \
  --verdict /volume1/upd@te "$@" \
  --first "/usr/local/bin/updpkg verify /volume1/upd@te" \
  --first "/usr/local/bin/updpkg check /volume1/upd@te --root /" \
  --first "/usr/local/bin/updpkg plan /volume1/upd@te --device /dev/mtd4" \
  -- /volume1/upd@te/updater || status=$?

if [ "$status" -eq 77 ]; then
  echo "The demo needs root, mount namespaces, loop devices and /dev/fuse (see above)."
  exit 77
fi
ended=$(date +%s)
echo
echo "== summary"
echo "   updater exit status: $status"
if [ "$status" -eq 0 ]; then
  echo "   The update completed: the table above compares every medium with the package."
else
  echo "   The update failed: the updater's line on standard error and the logs above say why,"
  echo "   the table above what each medium holds now."
fi
if [ -n "${UPDATER_DEMO_BUILD:-}" ]; then
  echo "   The demo took $((ended - began)) s."
else
  echo "   The demo took $((ended - began)) s: $((built - began)) s to install what was missing and build,"
  echo "   $((ended - built)) s with the appliance."
fi
if [ "$keep" = yes ]; then
  echo "   The work directory is kept: $work"
  echo "   (the appliance's root and boot files before the run, the package's parts; in after/:"
  echo "   the flash, the boot and system partitions and the logs after the run):"
  ls -l "$kept" | sed 's/^/   /'
fi
exit "$status"
