#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# The initramfs's first process: loads the modules that reach the root disk
# (virtio and ext4 are modules in Debian's kernel), mounts it by its label
# and hands the machine over to its systemd, or to the program named by
# lumotrace.init= on the kernel command line.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo 1 > /proc/sys/kernel/printk

while read -r module; do
    insmod "/modules/$module.ko" || echo "boot-initramfs: insmod $module failed"
done < /modules/order
init=/sbin/init
for word in $(cat /proc/cmdline); do
    case $word in lumotrace.init=*) init=${word#lumotrace.init=} ;; esac
done
tries=0
until disk=$(findfs LABEL=root 2>/dev/null) || [ "$tries" -ge 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
mkdir -p /root
if [ -z "$disk" ] || ! mount -t ext4 -o rw "$disk" /root; then
    echo "boot-initramfs: cannot mount the disk labelled root"
    poweroff -f
fi
umount /proc /sys
mount --move /dev /root/dev
exec switch_root /root "$init"
