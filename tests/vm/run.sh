#!/bin/sh
# The shipped aarch64 updater on a real kernel: Debian's arm64 kernel in
# qemu-system-aarch64 (TCG), the flash served by Linux's own MTD driver
# (block2mtd over one host flash file, its partitions made from the FIS
# directory and moved with the kernel's partition requests), the update
# directory on an ext4 data volume, and on eMMC models the boot partition an
# ext4 file system on its own disk. The platform's FIS-entry and window
# requests, which that kernel lacks, are carried out by the test supervisor
# (tests/vm/supervisor.cc) with the kernel's own means; everything else the
# updater asks of the flash goes to the real driver. After each run the host
# checks the flash byte for byte (build/plain/vm/vm_flash), against the flash
# the project's simulated appliance leaves after the same packages where
# images move, and reads the data volume and the boot partition.
#
#   tests/vm/run.sh [TEST...]      (default: every test, in the order below)
#
# Set-up (downloads, module build) is tests/vm/setup.sh, cached in build/vm.
# Each test prints its verdict and how long it took; the last line counts
# them ("N passed, N failed"), and the exit status is 1 when one failed.
set -eu
cd "$(dirname "$0")/../.."
top=$PWD
vm=$top/build/vm
all_tests="normal group small refused write_failure border_move border_refused driver_buffer
cut_backup cut_kernel cut_ramdisk cut_fis cut_then_failing_rerun
switched switched_write_failure cut_switch_first_before cut_switch_first_inside
cut_switch_between cut_switch_second_inside cut_switch_fis
emmc cut_emmc_zimage_write cut_emmc_zimage_rename cut_emmc_ramdisk_write
cut_emmc_ramdisk_renamed cut_emmc_vendor_write cut_emmc_vendor_rename cut_emmc_checksum_write
cut_emmc_checksum_renamed
in_a_row"
tests=${*:-$all_tests}

started=$(date +%s)
./tests/vm/setup.sh
echo "== VM tests: building the shipped updater and the guest's tools"
./scripts/build-shipped.sh >"$vm/build.log" 2>&1 || { cat "$vm/build.log" >&2; exit 1; }
cmake --build build/aarch64 --target vm_supervisor appliance_standin_cksum appliance_standin_sfdisk \
  >>"$vm/build.log" 2>&1 || { cat "$vm/build.log" >&2; exit 1; }
[ -f build/plain/CMakeCache.txt ] || cmake --preset plain >/dev/null
cmake --build --preset plain --target vm_flash updpkg >>"$vm/build.log" 2>&1 || { cat "$vm/build.log" >&2; exit 1; }
vm_flash=$top/build/plain/vm/vm_flash
updpkg=$top/build/plain/updpkg
updater=$top/build/aarch64/updater
# The same updater built for this machine, for the simulated appliance.
host_updater=$top/build/static/updater

# The initramfs: busybox, /init, the modules, the supervisor, the stand-ins
# of the appliance's tools and the system's own files.
rd=$vm/initramfs
rm -rf "$rd" "$vm/work"
mkdir -p "$rd/bin" "$rd/sbin" "$rd/usr/bin" "$rd/usr/sbin" "$rd/vm" "$rd/modules" "$rd/dev" "$rd/proc" "$rd/sys" "$vm/work"
cp "$vm/arm64/busybox" "$rd/bin/busybox"
cp tests/vm/init.sh "$rd/init"
cp "$vm"/arm64/modules/* "$rd/modules/"
aarch64-linux-gnu-strip --strip-debug "$rd"/modules/*.ko
cp build/aarch64/vm/vm_supervisor "$rd/vm/"
cp build/aarch64/tests/appliance/standins/cksum "$rd/usr/bin/cksum"
cp build/aarch64/tests/appliance/standins/sfdisk "$rd/sbin/sfdisk"
"$vm_flash" seed "$vm/work/common" "$updater"
cp -a "$vm/work/common/root/." "$rd/"
# The layout the flash was made with: the partitions of a flash whose FIS
# directory cannot be read.
cp "$vm/work/common/windows" "$rd/vm/partitions"
mknod -m 600 "$rd/dev/console" c 5 1
(cd "$rd" && find . | cpio -o -H newc --quiet | gzip -1) >"$vm/initramfs.cpio.gz"
echo "== VM tests: set-up and build took $(($(date +%s) - started)) s"

passed=0
failed=0
problems=""

# Fails the current test with a reason.
fail() {
  problems="$problems
  $*"
}

# seed WORK [vm_flash seed options]: the flash, the data volume with the
# update, the system partition, the disk of /var/lib (empty) and, with
# --emmc, the boot partition.
seed() {
  work=$1
  shift
  rm -rf "$work"
  "$vm_flash" seed "$work" "$updater" "$@"
  mkdir -p "$work/system/.tarn"
  make_volume "$work"
  mke2fs -q -t ext4 -d "$work/system" "$work/system.img" 64M >/dev/null
  mke2fs -q -t ext4 "$work/state.img" 8M >/dev/null
  if [ -d "$work/boot" ]; then
    mke2fs -q -t ext4 -d "$work/boot" "$work/boot.img" 32M >/dev/null
  fi
}

make_volume() {
  mke2fs -q -t ext4 -d "$1/volume" "$1/volume.img" 128M >/dev/null
}

# boot WORK NAME JOB: boots the VM with JOB (shell text run by /init), the
# console kept in WORK/NAME.console. A "vm-hold:" line from the guest cuts
# the power: QEMU is killed at once.
boot() {
  work=$1
  log=$work/$2.console
  job=$work/$2.job
  printf '%s\n' "$3" >"$job"
  truncate -s 4096 "$job"
  disks="-blockdev driver=raw,node-name=flash,file.driver=file,file.filename=$work/flash.img,file.locking=off"
  disks="$disks -device virtio-blk-device,drive=flash,serial=flash"
  for disk in volume system state boot job; do
    file=$work/$disk.img
    [ "$disk" = job ] && file=$job
    [ -f "$file" ] || continue
    disks="$disks -blockdev driver=raw,node-name=$disk,file.driver=file,file.filename=$file"
    disks="$disks -device virtio-blk-device,drive=$disk,serial=$disk"
  done
  : >"$log"
  # shellcheck disable=SC2086
  qemu-system-aarch64 -M virt -cpu cortex-a53 -smp 1 -m 1024 -nographic -no-reboot -nic none \
    -kernel "$vm/arm64/Image" -initrd "$vm/initramfs.cpio.gz" \
    -append "console=ttyAMA0 quiet panic=-1" $disks >"$log" 2>&1 </dev/null &
  qemu=$!
  waited=0
  while kill -0 "$qemu" 2>/dev/null; do
    if grep -q '^vm-hold:' "$log"; then
      kill -KILL "$qemu"
      break
    fi
    if [ "$waited" -ge 6000 ]; then
      fail "$2: the VM did not end within 600 s"
      kill -KILL "$qemu"
      break
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  # (the shell's note of the killed job is noise here)
  { wait "$qemu" || true; } 2>/dev/null
  tr -d '\r' <"$log" >"$log.tmp" && mv "$log.tmp" "$log"
  if grep -q '^vm-error:' "$log"; then
    fail "$2: $(sed -n 's/^vm-error: //p' "$log" | head -n 1)"
  fi
}

# The job of an update run under the supervisor (its options given);
# $updater_args are the updater's own, $before_update runs first (an eMMC
# model's setting, a package to unpack).
updater_args=""
before_update=""
update_job() {
  cat <<EOF
$before_update
# The updater takes only an update directory that is root's own and that no
# one else may write.
set -- \$(stat -c '%u %a' /volume1/upd@te)
[ "\$1" = 0 ] && [ \$((0\$2 & 022)) = 0 ] ||
  echo "vm-error: the update directory is not root's own, 0755 or stricter: uid \$1, mode \$2"
cd /volume1/upd@te
/vm/vm_supervisor $* -- /volume1/upd@te/updater $updater_args
status=\$?
echo "vm-exit: \$status"
echo "\$status" >/volume1/vm-out/exit
EOF
}

# File of the data volume (after a run that ended with a power-off).
volume_file() {
  debugfs -R "cat $2" "$1/volume.img" 2>/dev/null
}

expect_exit() {
  got=$(sed -n 's/^vm-exit: //p' "$1/$2.console" | tail -n1)
  [ "$got" = "$3" ] || fail "$2: exit status ${got:-none}, $3 expected"
}

expect_flash() {
  if ! "$vm_flash" check "$1" "$1/flash.img" "$2" >"$1/flash-check" 2>&1; then
    fail "flash not $2: $(tr '\n' ';' <"$1/flash-check")"
  fi
}

# expect_simulated WORK KEY PACKAGE...: the flash is byte for byte the one
# the simulated appliance leaves after the same packages (made once per run
# of this script and kept as build/vm/work/simulated-KEY.img).
expect_simulated() {
  work=$1
  simulated=$vm/work/simulated-$2.img
  shift 2
  if [ ! -f "$simulated" ] && ! "$vm_flash" simulate "$simulated" "$host_updater" "$@" \
    >"$simulated.log" 2>&1; then
    rm -f "$simulated"
    fail "the simulated appliance's run failed: $(tail -n 5 "$simulated.log" | tr '\n' ';')"
    return 0
  fi
  if ! difference=$(cmp "$simulated" "$work/flash.img" 2>&1); then
    fail "the flash is not the simulated appliance's after the same packages: $difference"
  fi
}

# expect_boot WORK WHICH...: what the bootloader would load from the flash
# ("zImage old rd.gz new": old as seeded, new from the update), one of the
# lines given.
expect_boot() {
  work=$1
  shift
  got=$("$vm_flash" boot "$work/flash.img" "$work/flash-seed.img" "$work/volume/upd@te")
  for which in "$@"; do
    [ "$got" = "$which" ] && return 0
  done
  fail "the bootloader would load \"$got\", not \"$*\""
}

expect_progress() {
  got=$(volume_file "$1" /vm-out/progress | cut -d: -f1,2)
  [ "$got" = "$2" ] || fail "progress ${got:-none}, $2 expected"
}

expect_logged() {
  volume_file "$1" /vm-out/syslog | grep -qF -- "$2" || fail "not logged: $2"
}

# A run that ended (not cut) leaves no flash backup in the update directory
# and no record of a pending run in /var/lib/updater.
expect_nothing_pending() {
  if debugfs -R "ls /upd@te" "$1/volume.img" 2>/dev/null | grep -q 'b@ckup'; then
    fail "b@ckup is left in the update directory"
  fi
  if debugfs -R "stat /updater/pending-run" "$1/state.img" 2>/dev/null | grep -q Inode; then
    fail "the record of a pending run is left in /var/lib/updater"
  fi
}

# The rerun after a cut went on from the copies the cut run marked, which
# only the pending run's record on /var/lib lets it do.
expect_resumed() {
  case $2 in
  flash) expect_logged "$1" "the flash stage of an earlier run did not end: keeping its backup in" ;;
  boot) expect_logged "$1" "the boot partition step of an earlier run did not end: keeping its backup in" ;;
  esac
}

expect_event() {
  grep -qxF "vm-event: $3" "$1/$2.console" || fail "$2: no event \"$3\""
}

# The progress event in the middle of the writes to device, between its last
# erase and its FIS entry, in the console of a whole run.
middle_of_writes() {
  awk -v device="$2" -v part="$3" '
    $1 == "vm-event:" && $2 == "erase" && $3 == device { n = 0; after = 1; next }
    $1 == "vm-event:" && $2 == "fis" && $3 == part { after = 0 }
    after && $1 == "vm-event:" && $2 == "progress" { seen[++n] = $3 }
    END { if (n > 0) print "progress " seen[int((n + 1) / 2)] }' "$1"
}

# Events of the N-th image a whole run switched (moved its partition to),
# from its console: "window" the request that moved it, "writes" a progress
# event in the middle of its writes (after the move, before its FIS entry),
# "fis" the FIS-entry request that points there and "fis-erased" the moment
# inside that request's rewrite.
switched_event() {
  awk -v n="$2" -v kind="$3" '
    $1 != "vm-event:" { next }
    { text = substr($0, 11) }
    $2 == "window" { window = text; next }
    $2 == "moved" { if (++moves == n) { mine = 1; count = 0 }; next }
    mine && $2 == "progress" { seen[++count] = text; next }
    mine && $2 == "fis" {
      if (kind == "window") print window
      if (kind == "writes" && count > 0) print seen[int((count + 1) / 2)]
      if (kind == "fis") print text
      if (kind == "fis-erased") print "fis-erased " $3
      exit
    }' "$1"
}

test_normal() {
  seed "$1"
  boot "$1" run "$(update_job)"
  expect_exit "$1" run 0
  expect_flash "$1" new
  expect_progress "$1" R:0
  expect_nothing_pending "$1"
  expect_logged "$1" "Congratulations!! The update has been completed!!"
  # The driver answers: no locks; the windows go where the FIS directory
  # says (they are there: nothing moves); the FIS entries went through the
  # supervisor.
  expect_event "$1" run "unlock /dev/mtd1 0x0 0x300000"
  expect_event "$1" run "window /dev/mtd1 0x80000 0x300000"
  expect_event "$1" run "fis rd.gz 0x380000 0x400000 0x220000"
  grep -q '^vm-event: moved' "$1/run.console" && fail "a partition moved, though none finds room"
  debugfs -R "dump /.tarn/patch/zImage $1/recovery-zImage" "$1/system.img" >/dev/null 2>&1
  cmp -s "$1/recovery-zImage" "$1/volume/upd@te/zImage" || fail "the recovery patch lacks the new zImage"
  debugfs -R "dump /TarnUpgrade.tar $1/staged.tar" "$1/volume.img" >/dev/null 2>&1
  xz -dc "$1/volume/upd@te/hda1.tgz" | cmp -s - "$1/staged.tar" || fail "the system archive is not staged"
  cp "$1/run.console" "$vm/work/normal.console"
}

# Group and small updates write the flash without the package checks; a
# group update also saves nothing (no backup, no rollback), and neither
# stages the system.
test_group() {
  seed "$1"
  updater_args=-g
  boot "$1" run "$(update_job)"
  updater_args=""
  expect_exit "$1" run 0
  expect_flash "$1" new
  expect_progress "$1" R:0
  expect_nothing_pending "$1"
  grep -q '^vm-event: progress P:35$' "$1/run.console" && fail "a group update saved the flash"
  debugfs -R "stat /TarnUpgrade.tar" "$1/volume.img" 2>/dev/null | grep -q Inode && fail "a group update staged the system"
  return 0
}

test_small() {
  seed "$1"
  updater_args="-r /volume1"
  boot "$1" run "$(update_job)"
  updater_args=""
  expect_exit "$1" run 0
  expect_flash "$1" new
  expect_progress "$1" R:0
  expect_nothing_pending "$1"
  expect_event "$1" run "progress P:35"
  debugfs -R "stat /TarnUpgrade.tar" "$1/volume.img" 2>/dev/null | grep -q Inode && fail "a small update staged the system"
  return 0
}

test_refused() {
  seed "$1" --model other_model
  boot "$1" run "$(update_job)"
  expect_exit "$1" run 12
  expect_progress "$1" A:-12
  expect_flash "$1" old
  expect_nothing_pending "$1"
}

test_write_failure() {
  seed "$1"
  boot "$1" run "$(update_job --fail-writes /dev/mtd2)"
  expect_exit "$1" run 20
  expect_progress "$1" P:-20
  expect_flash "$1" old
  expect_nothing_pending "$1"
  expect_event "$1" run "fis zImage 0x80000 0x300000 0x1A0000"
  expect_logged "$1" "Try to Update [/dev/mtd2] 3 counts failed"
  volume_file "$1" /vm-out/syslog | grep -qF "UPDTRollBack() fail" && fail "the rollback failed"
  return 0
}

# A kernel that outgrew its partition: the border to the ramdisk moves by
# two erase blocks, on the real driver, and both are written where the
# design puts them.
test_border_move() {
  seed "$1" --zimage-size 0x320000
  boot "$1" run "$(update_job)"
  expect_exit "$1" run 0
  expect_progress "$1" R:0
  expect_nothing_pending "$1"
  expect_boot "$1" "zImage new rd.gz new"
  grep -q '^vm-event: moved /dev/mtd1 ' "$1/run.console" || fail "the kernel's partition did not move"
  grep -q '^vm-event: moved /dev/mtd2 ' "$1/run.console" || fail "the ramdisk's partition did not move"
  expect_simulated "$1" border_move "$1/volume/upd@te"
}

# The same on a kernel whose driver answers the window request as a stock
# one does (ENOTTY): refused before any erase, the flash as it was.
test_border_refused() {
  seed "$1" --zimage-size 0x320000
  boot "$1" run "$(update_job --stock-windows)"
  expect_exit "$1" run 19
  expect_progress "$1" P:-19
  expect_flash "$1" old
  expect_nothing_pending "$1"
  expect_logged "$1" "the kernel has no window request; [/dev/mtd1] stays at 0x00080000 0x00300000"
  expect_logged "$1" "[zImage] needs 2 more erase blocks, but the kernel cannot move partition borders"
  if grep -q '^vm-event: erase' "$1/run.console"; then fail "erased before refusing"; fi
}

test_driver_buffer() {
  seed "$1"
  boot "$1" run "$(update_job --driver-buffer 0,16)"
  expect_exit "$1" run 23
  expect_flash "$1" new
  expect_event "$1" run "driver buffer reserve"
  expect_event "$1" run "driver buffer release"
  debugfs -R "cat /vm-out/syslog" "$1/volume.img" 2>/dev/null |
    grep -qF "fail to malloc mtd driver buffer, error = 16" || fail "the failed release is not logged"
}

# cut_at WORK EVENT: the first run, the power cut at EVENT (taken from the
# console of a whole run: empty when none was found there). Fails the test
# and returns 1 when the run never got there.
cut_at() {
  if [ -z "$2" ]; then
    fail "no cut point found in the console of the whole run"
    return 1
  fi
  boot "$1" cut "$(update_job --hold "'$2'")"
  grep -qxF "vm-hold: $2" "$1/cut.console" && return 0
  fail "the first run never reached \"$2\""
  return 1
}

# A power cut at EVENT of the first run, then the same update again: it
# completes with the flash new, or (with the rerun's own writes failing)
# puts the flash back as it was before the first run. With RESUMES yes the
# cut came after the backup was marked, and the rerun goes on from it.
power_cut() {
  work=$1
  event=$2
  rerun_fails=$3
  resumes=$4
  seed "$work"
  cut_at "$work" "$event" || return 0
  "$vm_flash" check "$work" "$work/flash.img" new >/dev/null 2>&1 && fail "the cut came after the flash was new"
  if [ "$rerun_fails" = yes ]; then
    boot "$work" rerun "$(update_job --fail-writes /dev/mtd2)"
    expect_exit "$work" rerun 20
    expect_flash "$work" old
  else
    boot "$work" rerun "$(update_job)"
    expect_exit "$work" rerun 0
    expect_flash "$work" new
    expect_progress "$work" R:0
  fi
  expect_nothing_pending "$work"
  [ "$resumes" = yes ] && expect_resumed "$work" flash
  return 0
}

test_cut_backup() { power_cut "$1" "progress P:35" no no; }
test_cut_kernel() {
  power_cut "$1" "$(middle_of_writes "$vm/work/normal.console" /dev/mtd1 zImage)" no yes
}
test_cut_ramdisk() {
  power_cut "$1" "$(middle_of_writes "$vm/work/normal.console" /dev/mtd2 rd.gz)" no yes
}
test_cut_fis() {
  power_cut "$1" "fis-erased zImage" no yes
  expect_logged "$1" "the FIS directory on the flash differs from its copy: putting it back"
  grep -qxF "vm-partitions: no FIS directory on the flash: the fixed table" "$1/rerun.console" ||
    fail "the boot after the cut found a FIS directory"
}
test_cut_then_failing_rerun() {
  power_cut "$1" "$(middle_of_writes "$vm/work/normal.console" /dev/mtd2 rd.gz)" yes yes
}

# The switched path: a kernel and a ramdisk that find room beside the
# installed images (0x1A0000 and 0x1E8000 bytes) are written there and their
# FIS entries switched to them, the partitions moved by the window request.
switched_seed() { seed "$1" --ramdisk-size 0x1E8000; }

test_switched() {
  switched_seed "$1"
  boot "$1" run "$(update_job)"
  expect_exit "$1" run 0
  expect_progress "$1" R:0
  expect_nothing_pending "$1"
  expect_boot "$1" "zImage new rd.gz new"
  [ "$(grep -c '^vm-event: moved' "$1/run.console")" = 2 ] || fail "not both partitions moved"
  expect_simulated "$1" switched "$1/volume/upd@te"
  cp "$1/run.console" "$vm/work/switched.console"
}

test_switched_write_failure() {
  switched_seed "$1"
  boot "$1" run "$(update_job --fail-writes /dev/mtd2)"
  expect_exit "$1" run 20
  expect_progress "$1" P:-20
  expect_flash "$1" old
  expect_nothing_pending "$1"
  grep -q '^vm-event: moved /dev/mtd2 ' "$1/run.console" || fail "the ramdisk's partition did not move"
  volume_file "$1" /vm-out/syslog | grep -qF "UPDTRollBack() fail" && fail "the rollback failed"
  return 0
}

# A power cut in a switching update at EVENT, a boot that finds what the
# bootloader would load (one of the lines after EVENT), then the same
# update again, which completes.
switched_cut() {
  work=$1
  event=$2
  shift 2
  switched_seed "$work"
  cut_at "$work" "$event" || return 0
  expect_boot "$work" "$@"
  boot "$work" rerun "$(update_job)"
  expect_exit "$work" rerun 0
  expect_progress "$work" R:0
  expect_nothing_pending "$work"
  expect_resumed "$work" flash
  expect_boot "$work" "zImage new rd.gz new"
  expect_simulated "$work" switched "$work/volume/upd@te"
}

one_new="zImage old rd.gz new"
other_new="zImage new rd.gz old"
test_cut_switch_first_before() {
  switched_cut "$1" "$(switched_event "$vm/work/switched.console" 1 window)" "zImage old rd.gz old"
}
test_cut_switch_first_inside() {
  switched_cut "$1" "$(switched_event "$vm/work/switched.console" 1 writes)" "zImage old rd.gz old"
}
test_cut_switch_between() {
  switched_cut "$1" "$(switched_event "$vm/work/switched.console" 2 window)" "$one_new" "$other_new"
}
test_cut_switch_second_inside() {
  switched_cut "$1" "$(switched_event "$vm/work/switched.console" 2 writes)" "$one_new" "$other_new"
}
# Inside the second FIS rewrite, the directory's block erased: the one
# moment the bootloader finds nothing.
test_cut_switch_fis() {
  switched_cut "$1" "$(switched_event "$vm/work/switched.console" 2 fis-erased)" "no FIS directory"
}

# eMMC models: the boot partition (/dev/sda4, ext4 on its own disk) gets
# the new zImage, rd.bin and vendor and its checksum file first, then the
# flash is written.
emmc_model='echo support_emmc_boot=\"yes\" >>/etc.defaults/tarninfo.conf'

# What the boot partition holds, one word per boot file: "new" (the
# update's file; the checksum file: the update's lines of the boot files),
# "old" (as installed; for rd.bin: absent) or "broken".
boot_files() {
  work=$1
  states=""
  for name in zImage rd.bin vendor checksum.tarn; do
    rm -f "$work/boot-file"
    debugfs -R "dump /$name $work/boot-file" "$work/boot.img" >/dev/null 2>&1
    new=$work/volume/upd@te/$name
    if [ "$name" = checksum.tarn ]; then
      new=$work/boot-checksum-new
      for part in zImage rd.gz vendor; do grep -i "$part" "$work/volume/upd@te/checksum.tarn"; done >"$new"
    fi
    if [ -f "$work/boot-file" ] && cmp -s "$work/boot-file" "$new"; then
      state=new
    elif [ -f "$work/boot/$name" ] && cmp -s "$work/boot-file" "$work/boot/$name"; then
      state=old
    elif [ ! -f "$work/boot/$name" ] && ! debugfs -R "stat /$name" "$work/boot.img" 2>/dev/null | grep -q Inode; then
      state=old
    else
      state=broken
    fi
    states="$states $name $state"
  done
  echo "${states# }"
}

# The boot partition after a boot that mounted it: e2fsck finds nothing to
# mend, every boot file is whole, old or new, and the checksum file is new
# only with every boot file new.
expect_boot_partition_whole() {
  work=$1
  e2fsck -fn "$work/boot.img" >"$work/fsck.log" 2>&1 || fail "e2fsck: $(tail -n 3 "$work/fsck.log" | tr '\n' ';')"
  states=$(boot_files "$work")
  case " $states " in
  *" broken "*) fail "boot files: $states" ;;
  *"checksum.tarn new"*) [ "$states" = "zImage new rd.bin new vendor new checksum.tarn new" ] ||
    fail "the checksum file is new before every boot file: $states" ;;
  esac
}

test_emmc() {
  seed "$1" --emmc
  before_update=$emmc_model
  boot "$1" run "$(update_job)"
  before_update=""
  expect_exit "$1" run 0
  expect_progress "$1" R:0
  expect_flash "$1" new
  expect_nothing_pending "$1"
  expect_logged "$1" "The Emmc exist."
  [ "$(boot_files "$1")" = "zImage new rd.bin new vendor new checksum.tarn new" ] ||
    fail "boot files: $(boot_files "$1")"
  e2fsck -fn "$1/boot.img" >"$1/fsck.log" 2>&1 || fail "e2fsck: $(tail -n 3 "$1/fsck.log" | tr '\n' ';')"
  debugfs -R "ls /tarnb@ckup" "$1/volume.img" 2>/dev/null | grep -q begun && fail "the boot partition's mark is left"
  return 0
}

# A power cut at EVENT of the boot-file steps, a boot that mounts the boot
# partition (the kernel replays its journal), e2fsck and the check of every
# boot file, then the same update again, which completes.
emmc_cut() {
  work=$1
  event=$2
  seed "$work" --emmc
  before_update=$emmc_model
  if ! cut_at "$work" "$event"; then
    before_update=""
    return 0
  fi
  boot "$work" mount "mkdir -p /tmp/bootmnt && mount /dev/sda4 /tmp/bootmnt && ls -la /tmp/bootmnt && umount /tmp/bootmnt && echo vm-mounted"
  grep -qx vm-mounted "$work/mount.console" || fail "the boot partition could not be mounted after the cut"
  expect_boot_partition_whole "$work"
  echo "  after the cut at \"$event\": $(boot_files "$work")" >"$work/cut-states"
  boot "$work" rerun "$(update_job)"
  before_update=""
  expect_exit "$work" rerun 0
  expect_progress "$work" R:0
  expect_flash "$work" new
  [ "$(boot_files "$work")" = "zImage new rd.bin new vendor new checksum.tarn new" ] ||
    fail "boot files after the rerun: $(boot_files "$work")"
  expect_nothing_pending "$work"
  expect_resumed "$work" boot
  e2fsck -fn "$work/boot.img" >"$work/fsck.log" 2>&1 || fail "e2fsck after the rerun: $(tail -n 3 "$work/fsck.log" | tr '\n' ';')"
}

test_cut_emmc_zimage_write() { emmc_cut "$1" "write /tmp/bootmnt/.zImage.new 13"; }
test_cut_emmc_zimage_rename() { emmc_cut "$1" "rename /tmp/bootmnt/.zImage.new /tmp/bootmnt/zImage"; }
test_cut_emmc_ramdisk_write() { emmc_cut "$1" "write /tmp/bootmnt/.rd.bin.new 17"; }
# Renamed, the directory not synced yet (the second directory sync).
test_cut_emmc_ramdisk_renamed() { emmc_cut "$1" "fsync /tmp/bootmnt#2"; }
test_cut_emmc_vendor_write() { emmc_cut "$1" "write /tmp/bootmnt/.vendor.new 1"; }
test_cut_emmc_vendor_rename() { emmc_cut "$1" "rename /tmp/bootmnt/.vendor.new /tmp/bootmnt/vendor"; }
test_cut_emmc_checksum_write() { emmc_cut "$1" "write /tmp/bootmnt/.checksum.tarn.new 1"; }
test_cut_emmc_checksum_renamed() { emmc_cut "$1" "fsync /tmp/bootmnt#4"; }

# Three updates in a row, packages of different sizes made with updpkg, the
# VM booted anew between them from the flash and disks the last one left;
# a power cut inside the third one's flash writes and the same update again.
# The flash then is byte for byte what the simulated appliance leaves after
# the same three packages.
make_package() {
  dir=$1
  build=$2
  zimage_size=$3
  ramdisk_size=$4
  system_size=$5
  parts=$dir.parts
  mkdir -p "$parts/system/etc" "$parts/system/usr/lib"
  echo "build $build" >"$parts/system/etc/release"
  head -c "$system_size" /dev/urandom >"$parts/system/usr/lib/libsystem.so"
  yes "zImage of build $build" | head -c "$zimage_size" >"$parts/zImage"
  yes "rd.bin of build $build" | head -c "$ramdisk_size" >"$parts/rd.bin"
  "$updpkg" create "$dir" --model tarn_test_model --version 6.2 --build "$build" \
    --system "$parts/system" --updater "$updater" --zimage "$parts/zImage" \
    --ramdisk "$parts/rd.bin" >"$dir.log" 2>&1 || fail "updpkg create $build: $(tail -n 3 "$dir.log" | tr '\n' ';')"
}

test_in_a_row() {
  work=$1
  seed "$work"
  rm -rf "$work/volume/upd@te"
  make_package "$work/volume/packages/1" 7393 $((0x1A0000)) $((0x1E8000)) 3000000
  make_package "$work/volume/packages/2" 7394 $((0x190000)) $((0x1F0000)) 1000000
  make_package "$work/volume/packages/3" 7395 $((0x1B0000)) $((0x1D0000)) 5000000
  rm -rf "$work"/volume/packages/*.parts "$work"/volume/packages/*.log
  make_volume "$work"
  for n in 1 2 3; do
    # Unpacked as the front end does, on the disk before the updater starts.
    before_update="rm -rf /volume1/upd@te && cp -a /volume1/packages/$n /volume1/upd@te && sync"
    if [ "$n" = 3 ]; then
      boot "$work" run3 "$(update_job --hold "'progress P:8*'")"
    else
      boot "$work" "run$n" "$(update_job)"
      expect_exit "$work" "run$n" 0
      expect_progress "$work" R:0
      expect_nothing_pending "$work"
      # shellcheck disable=SC2046
      expect_simulated "$work" "in_a_row_$n" $(seq -f "$work/volume/packages/%g" 1 "$n")
    fi
  done
  grep -q '^vm-hold: progress P:8' "$work/run3.console" || fail "the third update never reached its flash writes"
  grep -q '^vm-event: moved' "$work/run1.console" || fail "the first update switched no image"
  before_update=""
  boot "$work" rerun3 "$(update_job)"
  expect_exit "$work" rerun3 0
  expect_progress "$work" R:0
  expect_nothing_pending "$work"
  expect_resumed "$work" flash
  expect_simulated "$work" in_a_row "$work/volume/packages/1" "$work/volume/packages/2" "$work/volume/packages/3"
}

# After a test that wrote the flash: no erase block is lost, in no FIS
# entry and in no kernel's or ramdisk's territory (more than as seeded).
expect_no_lost_blocks() {
  [ -f "$1/flash.img" ] && ! cmp -s "$1/flash.img" "$1/flash-seed.img" || return 0
  "$vm_flash" blocks "$1/flash.img" "$1/flash-seed.img" >"$1/blocks" 2>&1 ||
    fail "erase blocks lost: $(cat "$1/blocks")"
}

for test_name in $tests; do
  problems=""
  test_started=$(date +%s)
  "test_$test_name" "$vm/work/$test_name"
  expect_no_lost_blocks "$vm/work/$test_name"
  took=$(($(date +%s) - test_started))
  if [ -z "$problems" ]; then
    passed=$((passed + 1))
    echo "vm test $test_name: passed ($took s)"
  else
    failed=$((failed + 1))
    echo "vm test $test_name: FAILED ($took s):$problems"
    echo "  consoles and volumes are kept in $vm/work/$test_name"
  fi
done
echo "== VM tests took $(($(date +%s) - started)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
