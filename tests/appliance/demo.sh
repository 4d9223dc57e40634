#!/bin/sh
# Demo: builds a sample update package (boot images, VERSION, checksum.tarn,
# hda1.tgz), puts it with the freshly built updater on /volume1 of a
# simulated appliance that runs the previous release, runs the normal update
# and shows its progress, the flash and the staged files before and after.
# Needs root (the appliance is a sandbox of namespaces, loop devices and FUSE).
set -eu
cd "$(dirname "$0")/../.."
./scripts/deps.sh
build=build/plain
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target updater appliance_run >/dev/null
run="$build/tests/appliance/appliance_run"

work=$(mktemp -d /tmp/updater-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
root="$work/root"
package="$root/volume1/upd@te"
mkdir -p "$package" "$root/etc.defaults" "$work/rootfs/etc.defaults"

# The appliance: model and installed release 6.2-7321.
cat > "$root/etc.defaults/tarninfo.conf" <<'END'
unique="tarn_demo_model"
os_name="Osprey"
END
cat > "$root/etc.defaults/VERSION" <<'END'
majorversion="6"
minorversion="2"
buildphase="2"
buildnumber="7321"
productversion="6.2"
END

# The update: release 6.2-7393 for the same model.
head -c 196608 /dev/urandom > "$package/RedBoot.msys"
head -c 1703936 /dev/urandom > "$package/zImage"
head -c 2228224 /dev/urandom > "$package/rd.bin"
head -c 32768 /dev/urandom > "$package/vendor"
sed 's/7321/7393/' "$root/etc.defaults/VERSION" > "$work/rootfs/etc.defaults/VERSION"
head -c 1048576 /dev/urandom > "$work/rootfs/payload.bin"
tar -C "$work/rootfs" -cf - . | xz -1 > "$package/hda1.tgz"
extract=$(( $(du -sk "$work/rootfs" | cut -f1) + 1 ))
cat > "$package/VERSION" <<END
unique="tarn_demo_model"
majorversion="6"
minorversion="2"
buildphase="3"
buildnumber="7393"
productversion="6.2"
extractsize="$extract"
packageextractsize="4096"
indexdbextractsize="0"
tarnhdpackimgextractsize="0"
END
"$run" --write-checksum "$package" RedBoot.msys zImage rd.bin vendor
cp "$build/updater" "$package/updater"

echo "== the update package"
ls -l "$package"
echo
echo "== updater -h"
"$run" --root "$root" -- /volume1/upd@te/updater -h || true
echo
status=0
"$run" --root "$root" --volume /volume1=2G --watch-progress --show-flash \
  --list /volume1 --list /volume1/upd@te --show-logs -- /volume1/upd@te/updater || status=$?
echo
if [ "$status" -eq 0 ]; then
  echo "The update completed: new boot images in the flash, hda1.tgz staged on /volume1."
else
  echo "The updater ended with status $status. Until the normal update run is complete in"
  echo "this tree, the demo shows it as far as the built modes go; the logs above say where it stopped."
fi
