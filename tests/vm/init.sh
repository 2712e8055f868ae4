#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# The VM's first process: mounts what libudev and the checks read, loads the
# input modules from the kernel package, runs the checker before and after
# uinput is there, then the typing checks. The host reads the lines between
# the two markers.
/bin/busybox --install -s /bin
export PATH=/bin:/usr/local/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp
# Keep kernel messages off the console, which carries the results.
echo 1 > /proc/sys/kernel/printk

echo "vm-checks begin $(uname -m) $(uname -r)"
# Without evdev there is no /dev/input/eventN to read.
insmod /modules/evdev.ko || echo "FAIL insmod evdev.ko"
checker without-uinput /usr/local/bin/lumotrace_server
insmod /modules/uinput.ko || echo "FAIL insmod uinput.ko"
checker with-uinput /usr/local/bin/lumotrace_server
# Only where the host put the command in: it runs once per kernel.
if [ -x /usr/local/bin/lumotrace-type ]; then
    typing_checker /usr/local/bin/lumotrace_server /usr/local/bin/lumotrace-type
fi
echo "vm-checks end"
poweroff -f
