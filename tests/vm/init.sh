#!/bin/busybox sh
# /init of the test VM (busybox): brings up the appliance's fixed paths on
# Debian's arm64 kernel, makes the flash one block2mtd device and its
# partitions /dev/mtd0 to /dev/mtd4 from the FIS directory on it (as the
# platform kernel does), mounts the disk named "state" at /var/lib (the
# appliance keeps /var/lib on its disks: what the updater records there
# outlives a power cut), runs the job the host put on the disk named "job",
# keeps what it left on the data volume and powers off. Lines starting with
# "vm-" are for the host.
/bin/busybox --install -s
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
# The kernel's nodes stay in /kdev; /dev is this system's own, so that the
# MTD names the updater opens can follow the partitions as they move.
mkdir -p /kdev
mount -t devtmpfs kdev /kdev
mount -t tmpfs -o mode=755 dev /dev
mknod -m 600 /dev/console c 5 1
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/tty c 5 0
mknod -m 444 /dev/urandom c 1 9
for module in $(cat /modules/modules.order); do
  [ "$module" = block2mtd ] || insmod "/modules/$module.ko" || dmesg | tail -n 5
done

# virtio-mmio numbers the disks in reverse: find each by its serial.
for block in /sys/block/vd*; do
  serial=$(cat "$block/serial")
  name=${block##*/}
  mknod -m 600 "/dev/$name" b $(tr ':' ' ' <"$block/dev")
  eval "disk_$serial=/dev/$name"
done
# The appliance's disks: the system partition and, on eMMC models, the boot
# partition.
mknod -m 600 /dev/sda1 b $(tr ':' ' ' <"/sys/block/${disk_system#/dev/}/dev")
[ -n "${disk_boot:-}" ] && mknod -m 600 /dev/sda4 b $(tr ':' ' ' <"/sys/block/${disk_boot#/dev/}/dev")
insmod /modules/block2mtd.ko "block2mtd=$disk_flash,65536"
/vm/vm_supervisor --partitions /kdev/mtd0 /vm/partitions || { echo "vm-error: no flash partitions"; poweroff -f; }
for n in 0 1 2 3 4; do
  [ -c "/dev/mtd$n" ] || { echo "vm-error: no /dev/mtd$n"; poweroff -f; }
done

mkdir -p /volume1 /tmpRoot /initrd /tmp /var/log /run /etc
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t ext4 "$disk_volume" /volume1
mkdir -p /var/lib
mount -t ext4 "$disk_state" /var/lib || { echo "vm-error: no state disk"; poweroff -f; }
ln -s /proc/self/mounts /etc/mtab
syslogd -O /tmp/syslog
mkdir -p /volume1/vm-out

echo "vm-job: start"
tr -d '\000' <"$disk_job" >/tmp/job.sh
sh /tmp/job.sh
echo "vm-job: end"

cp /tmp/syslog /volume1/vm-out/syslog 2>/dev/null
cp /tmp/update.progress /volume1/vm-out/progress 2>/dev/null
cp /var/log/tarnupdate.log /volume1/vm-out/tarnupdate.log 2>/dev/null
umount /tmpRoot 2>/dev/null
umount /volume1
umount /var/lib
sync
echo "vm-poweroff"
poweroff -f
