#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots a real Debian system with systemd as PID 1 in qemu, installs the
# server's package into it with apt, and checks the running service, a
# reboot and the removal (check.sh, inside the machine). With the client's
# package as well, lumotrace-type is installed beside it and types through
# the service.
#
#   tests/vm/boot/run.sh x86_64|armhf SERVER.deb [CLIENT.deb]
#
# The root is a debootstrap minbase of this machine's release with systemd,
# udev and the package's Depends, in an ext4 image made with mke2fs -d (no
# loop mount), cached in cache/boot/ARCH under a key of everything it is made
# from; on x86_64 it carries an X server too (check_x11.sh). The package,
# check.sh and the probe go on a second disk made fresh for every run. Two boots of one copy of the image: "install" (apt install,
# the service, SIGKILL) and "again" (started at boot, apt remove and purge).
# BOOT_TIMEOUT (seconds, default 600) bounds each qemu run, BOOT_SETUP_TIMEOUT
# (default 2700) the second stage of another architecture's root;
# BOOT_MIRROR is the archive debootstrap uses. BOOT_X_RUNS (default 3) is
# how many times the X checks type each timed case, BOOT_X_TABLE=1 adds the
# losses table and the readiness figures (by hand: a few minutes more).
set -euo pipefail

arch=${1:-}
package=${2:-}
client_package=${3:-}
cd "$(dirname "$0")/../../.."

case $arch in
x86_64)
    deb_arch=amd64
    flavour=amd64
    cxx=g++
    qemu=(qemu-system-x86_64 -accel tcg)
    console=ttyS0
    disk_transport=virtio_pci
    # Xorg with the dummy screen and libinput's hot-plugged keyboards, the
    # libraries of the X client x_reader.cpp and its en_US.UTF-8 locale.
    x_packages=(xserver-xorg-core xserver-xorg-input-libinput xserver-xorg-video-dummy x11-xkb-utils
        libx11-6 libxi6 locales)
    ;;
armhf)
    deb_arch=armhf
    flavour=armmp
    cxx=arm-linux-gnueabihf-g++
    qemu=(qemu-system-arm -M virt -cpu cortex-a15)
    console=ttyAMA0
    # virtio over MMIO, the virt machine's own transport.
    disk_transport=virtio_mmio
    # No X server: its second stage would take far longer under emulation.
    x_packages=()
    ;;
*)
    echo "usage: $0 x86_64|armhf SERVER.deb [CLIENT.deb]" >&2
    exit 2
    ;;
esac
[ -f "$package" ] || { echo "$0: no package file \"$package\"" >&2; exit 2; }
[ -z "$client_package" ] || [ -f "$client_package" ] ||
    { echo "$0: no package file \"$client_package\"" >&2; exit 2; }
packages=("$package")
[ -z "$client_package" ] || packages+=("$client_package")

# The kernel download and busybox are shared with the other VM checks.
cache=cache/vm/$deb_arch
boot_cache=cache/boot/$deb_arch
out=build/vm/boot-$arch
mkdir -p "$cache" "$boot_cache" "$out"
# One run at a time per build tree: the disk image is rewritten.
exec 9>"$out/lock"
flock -n 9 || { echo "boot $arch: another run is using $out" >&2; exit 1; }

say() { echo "boot $arch: $*"; }
now() { echo "$EPOCHREALTIME"; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# shellcheck source=tests/vm/downloads.sh
source tests/vm/downloads.sh

# --- kernel and initramfs ------------------------------------------------

# The qemu options of the disks; the machine finds them by their labels.
drives=()
add_disk() {
    local image=$1 id=$2 extra=${3:-}
    if [ "$disk_transport" = virtio_pci ]; then
        drives+=(-drive "file=$image,format=raw,if=virtio$extra")
    else
        drives+=(-drive "if=none,id=$id,file=$image,format=raw$extra" -device "virtio-blk-device,drive=$id")
    fi
}

# Boots the kernel with the initramfs and the disks so far; extra kernel
# arguments follow. The console goes to the file $log.
boot_machine() {
    timeout --kill-after=10 "${BOOT_TIMEOUT:-600}" "${qemu[@]}" -m 1024 -smp 2 \
        -nographic -no-reboot -nic none -monitor none -serial "file:$log" "${drives[@]}" \
        -kernel "$kernel/image" -initrd "$out/initramfs.cpio" \
        -append "console=$console rdinit=/init panic=-1 ${BOOT_CONSOLE:-quiet systemd.show_status=0} mitigations=off rodata=off $*" \
        </dev/null
}

# Module directories of the kernel package that hold what the initramfs
# (virtio disk, ext4) and the booted system (evdev, uinput) need.
module_paths=(kernel/drivers/virtio kernel/drivers/block/virtio_blk.ko kernel/fs/ext4 kernel/fs/jbd2
    kernel/fs/mbcache.ko kernel/lib/crc16.ko kernel/lib/libcrc32c.ko kernel/crypto/crc32c_generic.ko
    kernel/drivers/input/evdev.ko kernel/drivers/input/misc/uinput.ko)
initramfs_modules=(virtio_blk "$disk_transport" crc32c_generic ext4)

# The modules in an order that insmod accepts: each after those named in its
# .modinfo "depends=" (no modules.dep exists before depmod); those built into
# the kernel are left out.
load_order() {
    local dir=$1 module
    shift
    declare -A seen=()
    visit() {
        local name=$1 file dependency
        [ -z "${seen[$name]:-}" ] || return 0
        seen[$name]=1
        file=$(find "$dir" -name "$name.ko" | head -n 1)
        if [ -z "$file" ]; then
            # Built into the kernel (virtio_pci on Debian 13's).
            grep -q "/$name\.ko\$" "$dir/modules.builtin" 2>/dev/null && return 0
            say "module $name is not in the kernel package" >&2
            return 1
        fi
        for dependency in $(tr '\0' '\n' <"$file" | sed -n 's/^depends=//p' | tr ',' ' '); do
            visit "${dependency//-/_}"
        done
        echo "$name"
    }
    for module in "$@"; do
        visit "$module"
    done
}

prepare_boot_kernel() {
    prepare_kernel "$boot_cache" modules.order modules.builtin "${module_paths[@]}"
    if [ ! -f "$kernel/order" ]; then
        load_order "$kernel/modules/$kernel_version" "${initramfs_modules[@]}" >"$kernel/order.part"
        mv "$kernel/order.part" "$kernel/order"
    fi
}

build_initramfs() {
    local root=$out/initramfs module
    rm -rf "$root"
    mkdir -p "$root"/{bin,dev,proc,sys,modules}
    cp "$busybox" "$root/bin/busybox"
    cp tests/vm/boot/init.sh "$root/init"
    chmod 0755 "$root/init"
    cp "$kernel/order" "$root/modules/order"
    while read -r module; do
        cp "$(find "$kernel/modules" -name "$module.ko" | head -n 1)" "$root/modules/"
    done <"$kernel/order"
    (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$out/initramfs.cpio"
}

# --- root image ----------------------------------------------------------

# The package names of the Depends fields, first of each alternative.
depends_names() {
    local deb
    for deb in "$@"; do
        dpkg-deb --field "$deb" Depends | tr ',' '\n'
    done | sed 's/|.*//; s/(.*)//; s/^ *//; s/ *$//' | grep . | LC_ALL=C sort -u
}

prepare_root() {
    local codename include key root size
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    include=$({ printf "%s\n" systemd systemd-sysv udev kmod "${x_packages[@]}"; depends_names "${packages[@]}"; } |
        paste -sd,)
    # Raise root_format when prepare_root makes a different root.
    local root_format=3
    key=$(cat <(echo "$root_format $codename $include $kernel_version") tests/vm/boot/lumotrace-boot-check.* |
        sha256sum | cut -c1-16)
    image=$boot_cache/root-$codename-$key.img
    [ -f "$image" ] && return 0

    say "building the $codename root ($include)" >&2
    rm -f "$boot_cache"/root-*.img
    root=$boot_cache/root
    rm -rf "$root"
    # Another architecture's root is only unpacked here; its packages are
    # configured by the second stage, booted on its own kernel below.
    local foreign=()
    [ "$deb_arch" = "$(dpkg --print-architecture)" ] || foreign=(--foreign)
    debootstrap "${foreign[@]}" --variant=minbase --arch="$deb_arch" --include="$include" "$codename" "$root" \
        "${BOOT_MIRROR:-http://deb.debian.org/debian}" >"$boot_cache/debootstrap.log" 2>&1 ||
        { tail -n 20 "$boot_cache/debootstrap.log" >&2; say "debootstrap failed" >&2; return 1; }

    echo boot-check >"$root/etc/hostname"
    echo "LABEL=root / ext4 rw 0 0" >"$root/etc/fstab"
    cp tests/vm/boot/lumotrace-boot-check.target tests/vm/boot/lumotrace-boot-check.service \
        "$root/etc/systemd/system/"
    # No login prompt in the middle of the results on the console.
    ln -sf /dev/null "$root/etc/systemd/system/serial-getty@$console.service"
    ln -sf /dev/null "$root/etc/systemd/system/getty@tty1.service"
    # The kernel's modules that the system loads itself (uinput from the
    # package's modules-load.d, evdev by udev), with their modules.dep.
    mkdir -p "$root/lib/modules"
    cp -a "$kernel/modules/$kernel_version" "$root/lib/modules/"
    if [ ${#foreign[@]} -eq 0 ]; then
        chroot "$root" depmod "$kernel_version"
        if [ ${#x_packages[@]} -gt 0 ]; then
            echo "en_US.UTF-8 UTF-8" >"$root/etc/locale.gen"
            chroot "$root" locale-gen >/dev/null
        fi
        rm -f "$root"/var/cache/apt/archives/*.deb
    else
        cat >"$root/lumotrace-second-stage" <<EOF
#!/bin/sh
# The kernel starts the first program without a PATH.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
/debootstrap/debootstrap --second-stage && depmod $kernel_version &&
    rm -f /var/cache/apt/archives/*.deb && echo "lumotrace second stage done"
rm -f /lumotrace-second-stage
sync
EOF
        chmod 0755 "$root/lumotrace-second-stage"
    fi

    # Room for the second stage and the checks.
    size=$(($(du -sm "$root" | cut -f1) + 512))
    mke2fs -q -t ext4 -L root -d "$root" "$image.part" "${size}M"
    rm -rf "$root"
    if [ ${#foreign[@]} -gt 0 ]; then
        say "second stage of debootstrap on the $arch kernel" >&2
        build_initramfs
        local log=$boot_cache/second-stage.log
        drives=()
        add_disk "$image.part" root
        # Configuring every package under emulation takes a quarter of an
        # hour and more.
        BOOT_TIMEOUT=${BOOT_SETUP_TIMEOUT:-2700} boot_machine lumotrace.init=/lumotrace-second-stage || true
        grep -q "lumotrace second stage done" "$log" ||
            { tail -n 20 "$log" >&2; say "the second stage failed ($log)" >&2; return 1; }
    fi
    mv "$image.part" "$image"
}

# --- the second disk -----------------------------------------------------

build_payload() {
    local dir=$out/payload
    rm -rf "$dir"
    mkdir -p "$dir"
    cp tests/vm/boot/check.sh tests/vm/boot/check_sysrq.sh "$dir/"
    cp "${packages[@]}" "$dir/"
    # Static: the root has no C++ library of its own for it.
    "$cxx" -std=c++17 -O2 -Wall -Wextra -Wpedantic -Werror -static -o "$dir/probe" \
        tests/vm/boot/probe.cpp tests/vm/evdev.cpp tests/vm/support.cpp tests/vm/typing_reader.cpp
    if [ ${#x_packages[@]} -gt 0 ]; then
        # Against the root's own X libraries: the same release as this machine.
        "$cxx" -std=c++17 -O2 -Wall -Wextra -Wpedantic -Werror -o "$dir/x-reader" tests/vm/boot/x_reader.cpp \
            -lXi -lX11 -ludev
        cp tests/vm/boot/check_x11.sh "$dir/check_x11.sh"
        printf 'x_runs=%s\nx_table=%s\n' "${BOOT_X_RUNS:-3}" "${BOOT_X_TABLE:-0}" >"$dir/x11-settings"
    fi
    rm -f "$out/payload.img"
    mke2fs -q -t ext4 -L payload -d "$dir" "$out/payload.img" 32M
}

# --- run -----------------------------------------------------------------

start=$(now)
prepare_busybox
prepare_boot_kernel
prepare_root
build_initramfs
build_payload
drives=()
add_disk "$out/disk.img" root
add_disk "$out/payload.img" payload ,readonly=on
cp --sparse=always "$image" "$out/disk.img"
say "prepared in $(seconds_since "$start") s ($(basename "$kernel"), $(basename "$image"))"

failures=0
for phase in install again; do
    log=$out/console-$phase.log
    rm -f "$log"
    boot=$(now)
    status=0
    boot_machine systemd.unit=lumotrace-boot-check.target "lumotrace.boot_phase=$phase" || status=$?
    run_time=$(seconds_since "$boot")

    results=$(tr -d '\r' <"$log" 2>/dev/null |
        sed -n "/boot-checks begin $phase/,/^boot-checks end $phase/{s/^.*boot-checks begin/boot-checks begin/;p}")
    passed=$(grep -c '^ok ' <<<"$results" || true)
    failed=$(grep -c '^FAIL' <<<"$results" || true)
    sed 's/^/  /' <<<"$results"

    problem=
    [ "$status" -eq 0 ] || problem="qemu ended with status $status (124: timeout)"
    grep -q "^boot-checks end $phase" <<<"$results" || problem=${problem:-"the checks did not finish"}
    [ "$passed" -gt 0 ] || problem=${problem:-"no check passed"}
    [ "$failed" -eq 0 ] || problem=${problem:-"$failed checks failed"}
    # The last boot may end with Alt+SysRq+B typed without the settings
    # that tame it: then the kernel must reset the machine, not power it off.
    after=$(tr -d '\r' <"$log" 2>/dev/null | sed -n "/^boot-checks end $phase/,\$p")
    if grep -q '^boot-checks reset expected' <<<"$after"; then
        if grep -q 'sysrq: Resetting' <<<"$after" && ! grep -q 'reboot: Power down' <<<"$after"; then
            echo "  ok untamed: alt+Sys_Req+b from a member reset the machine (\"sysrq: Resetting\")"
            passed=$((passed + 1))
        else
            problem=${problem:-"alt+Sys_Req+b did not reset the machine"}
        fi
    elif grep -q '^boot-checks reset not attempted' <<<"$after"; then
        problem=${problem:-"$(grep -m 1 '^boot-checks reset not attempted' <<<"$after")"}
    fi
    say "$phase: $passed passed, $failed failed; boot and checks $run_time s"
    if [ -n "$problem" ]; then
        say "FAILED: $problem; end of the console log ($log):"
        tr -d '\r' <"$log" 2>/dev/null | tail -n 40 | sed 's/^/  | /'
        failures=$((failures + 1))
        break
    fi
done
say "wall time $(seconds_since "$start") s"
[ "$failures" -eq 0 ]
