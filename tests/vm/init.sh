#!/bin/busybox sh
# /init of the test VM (busybox): brings up the appliance's fixed paths on
# Debian's arm64 kernel, makes the five flash windows MTD devices with
# block2mtd (mtd0 to mtd4 in partition order), runs the job the host put on
# the disk named "job", keeps what it left on the data volume and powers off.
# Lines starting with "vm-" are for the host.
/bin/busybox --install -s
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for module in $(cat /modules/modules.order); do
  [ "$module" = block2mtd ] || insmod "/modules/$module.ko" || dmesg | tail -n 5
done

# virtio-mmio numbers the disks in reverse: find each by its serial.
for block in /sys/block/vd*; do
  serial=$(cat "$block/serial")
  eval "disk_$serial=/dev/${block##*/}"
done
params=""
for n in 0 1 2 3 4; do
  eval "params=\"\$params block2mtd=\$disk_mtd$n,65536\""
done
# shellcheck disable=SC2086
insmod /modules/block2mtd.ko $params
for n in 0 1 2 3 4; do
  [ -c "/dev/mtd$n" ] || { echo "vm-error: no /dev/mtd$n"; poweroff -f; }
done

mkdir -p /volume1 /tmpRoot /initrd /tmp /var/log /run /etc
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t ext4 "$disk_volume" /volume1
ln -s "$disk_system" /dev/sda1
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
sync
echo "vm-poweroff"
poweroff -f
