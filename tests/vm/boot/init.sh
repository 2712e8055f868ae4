#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# The initramfs's first process: loads the modules that reach the root disk
# (virtio and ext4 are modules in Debian's kernel), mounts it and hands the
# machine over to its systemd.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo 1 > /proc/sys/kernel/printk

while read -r module; do
    insmod "/modules/$module.ko" || echo "boot-initramfs: insmod $module failed"
done < /modules/order
tries=0
while [ ! -b /dev/vda ] && [ "$tries" -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
mkdir -p /root
if ! mount -t ext4 -o rw /dev/vda /root; then
    echo "boot-initramfs: cannot mount /dev/vda"
    poweroff -f
fi
umount /proc /sys
mount --move /dev /root/dev
exec switch_root /root /sbin/init
