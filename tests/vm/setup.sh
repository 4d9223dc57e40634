#!/bin/sh
# Sets up what the VM tests boot, from Debian's packages only, cached in the
# build tree (build/vm/ by default, or $VM_BUILD):
# - qemu-system-arm and the other tools of the set-up (scripts/deps.sh vm);
# - the arm64 kernel Debian ships now (the version is read from the package
#   index), its modules for virtio disks, ext4 and MTD;
# - block2mtd.ko for that kernel, which Debian's arm64 build lacks: built out
#   of tree from linux-source with the package's arm64 headers, the host's
#   linux-kbuild and the aarch64 cross compiler;
# - busybox-static for arm64, the guest's shell and tools.
# Writes $VM_BUILD/arm64/{Image,modules/,busybox,kernel-version}; a second
# run with the same kernel version in the index does nothing.
set -eu
cd "$(dirname "$0")/../.."
top=$PWD
build=${VM_BUILD:-$top/build/vm}
arch=arm64
out=$build/$arch

./scripts/deps.sh vm
# The arm64 kernel's packages are fetched below: the package index must know
# them.
if ! apt-cache show linux-image-arm64:arm64 >/dev/null 2>&1; then
  echo "setup: apt-get update"
  apt-get update -qq
fi

# The kernel that Debian's arm64 meta-package points at now.
kver=$(apt-cache depends linux-image-arm64:arm64 |
  sed -n 's/^ *Depends: linux-image-\(.*\)-arm64\(:arm64\)\{0,1\}$/\1/p' | head -n1)
[ -n "$kver" ] || { echo "setup: no arm64 kernel in the package index" >&2; exit 1; }
if [ -f "$out/kernel-version" ] && [ "$(cat "$out/kernel-version")" = "$kver" ] &&
  [ -f "$out/Image" ] && [ -f "$out/modules/block2mtd.ko" ] && [ -x "$out/busybox" ]; then
  exit 0
fi
echo "setup: arm64 kernel $kver"
# Source version of that kernel; linux-source and linux-kbuild of the same.
srcver=$(apt-cache show --no-all-versions "linux-headers-$kver-common" | sed -n 's/^Version: //p' | head -n1)
kbuild=$(apt-cache depends "linux-headers-$kver-arm64:arm64" | sed -n 's/^ *Depends: \(linux-kbuild-[0-9.]*\).*/\1/p' | head -n1)
series=${kbuild#linux-kbuild-}

debs=$build/debs
mkdir -p "$debs"
(
  cd "$debs"
  for p in "linux-image-$kver-arm64:arm64" "linux-headers-$kver-arm64:arm64" \
    "linux-headers-$kver-common=$srcver" "$kbuild=$srcver" "linux-source-$series=$srcver" \
    busybox-static:arm64; do
    name=${p%%[:=]*}
    ls "$name"_*.deb >/dev/null 2>&1 || { echo "setup: apt-get download $p"; apt-get download -qq -o APT::Sandbox::User=root "$p"; }
  done
)

rm -rf "$out" "$build/tree-$arch"
tree=$build/tree-$arch
mkdir -p "$tree" "$out/modules"
for deb in "$debs"/linux-image-"$kver"-arm64_*.deb "$debs"/linux-headers-"$kver"-arm64_*.deb \
  "$debs"/linux-headers-"$kver"-common_*.deb "$debs"/"$kbuild"_*.deb "$debs"/busybox-static_*.deb; do
  dpkg-deb -x "$deb" "$tree"
done
cp "$tree/boot/vmlinuz-$kver-arm64" "$out/Image"
cp "$tree/bin/busybox" "$out/busybox"

# The modules the guest loads, dependencies first: virtio disks, ext4 (with
# the crc32c its checksums ask for) and MTD; modules.order lists that order.
moddir=$tree/lib/modules/$kver-arm64
: >"$out/modules/modules.order"
add_module() {
  grep -qx "$1" "$out/modules/modules.order" && return 0
  file=$(find "$moddir" -name "$1.ko" | head -n1)
  [ -n "$file" ] || { echo "setup: module $1 missing from the kernel package" >&2; exit 1; }
  for dep in $(tr '\0' '\n' <"$file" | sed -n 's/^depends=//p' | tr ',' ' '); do
    add_module "$dep"
  done
  # (the recursion used $file too)
  cp "$(find "$moddir" -name "$1.ko" | head -n1)" "$out/modules/"
  echo "$1" >>"$out/modules/modules.order"
}
for m in virtio_mmio virtio_blk crc32c_generic ext4 mtd; do add_module "$m"; done

# The headers refer to the common tree and to kbuild by absolute paths: point
# them into the extracted tree.
headers=$tree/usr/src/linux-headers-$kver-arm64
for link in $(find "$headers" "$tree/usr/src/linux-headers-$kver-common" -maxdepth 2 -type l); do
  target=$(readlink "$link")
  case $target in /*) ln -sfn "$tree$target" "$link" ;; esac
done
sed -i "s|/usr/src/|$tree/usr/src/|g" "$headers/Makefile"

# block2mtd.c of the same source, built as a module for this kernel.
src=$build/block2mtd-src
rm -rf "$src"
mkdir -p "$src"
dpkg-deb --fsys-tarfile "$debs"/linux-source-"$series"_*.deb |
  tar -xO --wildcards "./usr/src/linux-source-$series.tar.xz" |
  xz -dc | tar -x -C "$src" --strip-components=4 --wildcards "*/drivers/mtd/devices/block2mtd.c"
echo "obj-m := block2mtd.o" >"$src/Kbuild"
make -s -C "$headers" M="$src" ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- modules
cp "$src/block2mtd.ko" "$out/modules/"
echo block2mtd >>"$out/modules/modules.order"

echo "$kver" >"$out/kernel-version"
echo "setup: ready in $out"
