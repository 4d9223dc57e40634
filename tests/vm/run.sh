#!/bin/sh
# The shipped aarch64 updater on a real kernel: Debian's arm64 kernel in
# qemu-system-aarch64 (TCG), the flash partitions served by Linux's own MTD
# driver (block2mtd, one device per partition, each a window of one host
# flash file), the update directory on an ext4 data volume. The platform's
# FIS-entry request, which that kernel lacks, is carried out by the test
# supervisor (tests/vm/supervisor.cc); everything else the updater asks of the
# flash goes to the real driver. After each run the host checks the flash
# byte for byte (build/plain/vm/vm_flash) and reads the data volume.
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
all_tests="normal group small refused write_failure border_move driver_buffer
cut_backup cut_kernel cut_ramdisk cut_fis cut_then_failing_rerun"
tests=${*:-$all_tests}

started=$(date +%s)
./tests/vm/setup.sh
echo "== VM tests: building the shipped updater and the guest's tools"
./scripts/build-shipped.sh >"$vm/build.log" 2>&1 || { cat "$vm/build.log" >&2; exit 1; }
cmake --build build/aarch64 --target vm_supervisor appliance_standin_cksum appliance_standin_sfdisk \
  >>"$vm/build.log" 2>&1 || { cat "$vm/build.log" >&2; exit 1; }
[ -f build/plain/CMakeCache.txt ] || cmake --preset plain >/dev/null
cmake --build --preset plain --target vm_flash >>"$vm/build.log" 2>&1 || { cat "$vm/build.log" >&2; exit 1; }
vm_flash=$top/build/plain/vm/vm_flash
updater=$top/build/aarch64/updater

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
# update, the system partition.
seed() {
  work=$1
  shift
  rm -rf "$work"
  "$vm_flash" seed "$work" "$updater" "$@"
  mkdir -p "$work/system/.tarn"
  mke2fs -q -t ext4 -d "$work/volume" "$work/volume.img" 96M
  mke2fs -q -t ext4 -d "$work/system" "$work/system.img" 64M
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
  disks=""
  while read -r name offset size label; do
    disks="$disks -blockdev driver=raw,node-name=$name,offset=$offset,size=$size,file.driver=file,file.filename=$work/flash.img,file.locking=off"
    disks="$disks -device virtio-blk-device,drive=$name,serial=$name"
  done <"$work/windows"
  for disk in volume system job; do
    file=$work/$disk.img
    [ "$disk" = job ] && file=$job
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
}

# The job of an update run under the supervisor (its options given);
# $updater_args are the updater's own.
updater_args=""
update_job() {
  cat <<EOF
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

expect_progress() {
  got=$(volume_file "$1" /vm-out/progress | cut -d: -f1,2)
  [ "$got" = "$2" ] || fail "progress ${got:-none}, $2 expected"
}

expect_logged() {
  volume_file "$1" /vm-out/syslog | grep -qF -- "$2" || fail "not logged: $2"
}

expect_no_backup() {
  if debugfs -R "ls /upd@te" "$1/volume.img" 2>/dev/null | grep -q 'b@ckup'; then
    fail "b@ckup is left in the update directory"
  fi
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

test_normal() {
  seed "$1"
  boot "$1" run "$(update_job)"
  expect_exit "$1" run 0
  expect_flash "$1" new
  expect_progress "$1" R:0
  expect_no_backup "$1"
  expect_logged "$1" "Congratulations!! The update has been completed!!"
  # The driver answers: no locks, no window request; the FIS entries went
  # through the supervisor.
  expect_event "$1" run "unlock /dev/mtd1 0x0 0x300000"
  expect_event "$1" run "fis rd.gz 0x380000 0x400000 0x220000"
  expect_logged "$1" "the kernel has no window request; [/dev/mtd1] stays at 0x00080000 0x00300000"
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
  expect_no_backup "$1"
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
  expect_no_backup "$1"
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
  expect_no_backup "$1"
}

test_write_failure() {
  seed "$1"
  boot "$1" run "$(update_job --fail-writes /dev/mtd2)"
  expect_exit "$1" run 20
  expect_progress "$1" P:-20
  expect_flash "$1" old
  expect_no_backup "$1"
  expect_event "$1" run "fis zImage 0x80000 0x300000 0x1A0000"
  expect_logged "$1" "Try to Update [/dev/mtd2] 3 counts failed"
  volume_file "$1" /vm-out/syslog | grep -qF "UPDTRollBack() fail" && fail "the rollback failed"
  return 0
}

test_border_move() {
  seed "$1" --zimage-size 0x320000
  boot "$1" run "$(update_job)"
  expect_exit "$1" run 19
  expect_progress "$1" P:-19
  expect_flash "$1" old
  expect_no_backup "$1"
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
  volume_file "$1" /upd@te/../vm-out/exit >/dev/null
  debugfs -R "cat /vm-out/syslog" "$1/volume.img" 2>/dev/null |
    grep -qF "fail to malloc mtd driver buffer, error = 16" || fail "the failed release is not logged"
}

# A power cut at EVENT of the first run, then the same update again: it
# completes with the flash new, or (with the rerun's own writes failing)
# puts the flash back as it was before the first run.
power_cut() {
  work=$1
  event=$2
  rerun_fails=$3
  seed "$work"
  if [ -z "$event" ]; then
    fail "no cut point found in the whole run's console"
    return 0
  fi
  boot "$work" cut "$(update_job --hold "'$event'")"
  grep -qxF "vm-hold: $event" "$work/cut.console" || { fail "the first run never reached \"$event\""; return 0; }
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
  expect_no_backup "$work"
}

test_cut_backup() { power_cut "$1" "progress P:35" no; }
test_cut_kernel() {
  power_cut "$1" "$(middle_of_writes "$vm/work/normal.console" /dev/mtd1 zImage)" no
}
test_cut_ramdisk() {
  power_cut "$1" "$(middle_of_writes "$vm/work/normal.console" /dev/mtd2 rd.gz)" no
}
test_cut_fis() {
  power_cut "$1" "fis-erased zImage" no
  expect_logged "$1" "the FIS directory on the flash differs from its copy: putting it back"
}
test_cut_then_failing_rerun() {
  power_cut "$1" "$(middle_of_writes "$vm/work/normal.console" /dev/mtd2 rd.gz)" yes
}

for test_name in $tests; do
  problems=""
  test_started=$(date +%s)
  "test_$test_name" "$vm/work/$test_name"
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
