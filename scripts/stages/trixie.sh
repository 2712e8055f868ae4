#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Debian 13 (trixie) beside this machine's Debian 12: a minbase root made
# with debootstrap, in which the project's own scripts install the packages
# and run the stages: the native suite (warnings are errors), the sanitizer
# suite, the packages and their checks, the packages installed into a booted
# Debian 13 (tests/vm/boot/), the armhf suite under qemu-user, and the armhf
# server booted on the armhf kernel (tests/vm/run.sh).
#
#   bash scripts/stages/trixie.sh [STAGE...]    # default: all of the above
#
# The root is kept in cache/trixie/root and made again when it is missing or
# scripts/install-deps.sh has changed. Inside it the repository is /src, with
# build/trixie/build as its build/ and cache/trixie/cache as its cache/, so
# nothing of the two releases mixes; the packages end up in
# build/packages/trixie/. Prints each part's wall time.
set -euo pipefail
cd "$(dirname "$0")/../.."

default_stages=(native sanitize package boot armhf vm-armhf)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${default_stages[@]}")

if grep -qx 'VERSION_CODENAME=trixie' /etc/os-release; then
    echo "trixie: this machine is Debian 13 itself; the other stages cover it"
    exit 0
fi

cache=cache/trixie
root=$cache/root
build=build/trixie
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
mkdir -p "$cache/cache" "$build/build"

say() { echo "trixie: $*"; }
stage_start=$SECONDS
part_start=$SECONDS
timed() {
    say "$1: $((SECONDS - part_start)) s"
    part_start=$SECONDS
}

# --- the mounts ----------------------------------------------------------

# A run that was killed can leave its mounts behind; nothing under the
# cache is removed while anything is mounted there.
unmount_stale() {
    local top path
    top=$(realpath "$cache")
    awk '{ print $5 }' /proc/self/mountinfo | { grep "^$top/" || true; } | sort -r | while read -r path; do
        umount "$path" 2>/dev/null || umount -l "$path"
    done
}

mounted=()
unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" ||
            say "could not unmount ${mounted[i]}" >&2
    done
    mounted=()
}
trap unmount_all EXIT
trap 'exit 130' INT TERM

bind() {
    mkdir -p "$2"
    mount --bind "$1" "$2"
    mounted+=("$2")
}

mount_all() {
    local path
    for path in /proc /sys /dev /dev/pts; do
        bind "$path" "$root$path"
    done
    bind . "$root/src"
    bind "$build/build" "$root/src/build"
    bind "$cache/cache" "$root/src/cache"
}

inside() {
    chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 CI="${CI:-}" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        DEBIAN_FRONTEND=noninteractive bash -c "cd /src && $1"
}

# --- the root ------------------------------------------------------------

# debootstrap once; a change of the package list starts again from its
# archive, so that a package dropped from the list is gone from the root.
packages_stamp=$(sha256sum scripts/install-deps.sh | cut -d' ' -f1)
unmount_stale
if [ "$(cat "$root/.lumotrace-packages" 2>/dev/null)" != "$packages_stamp" ]; then
    rm -rf --one-file-system "$root"
    if [ ! -f "$cache/minbase.tar" ]; then
        say "debootstrap --variant=minbase trixie"
        rm -rf --one-file-system "$cache/minbase"
        debootstrap --variant=minbase trixie "$cache/minbase" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
            { tail -n 20 "$cache/debootstrap.log"; exit 1; }
        tar -C "$cache/minbase" -cf "$cache/minbase.tar.part" .
        mv "$cache/minbase.tar.part" "$cache/minbase.tar"
        rm -rf --one-file-system "$cache/minbase"
        timed debootstrap
    fi
    mkdir -p "$root"
    tar -C "$root" -xf "$cache/minbase.tar"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount_all
# Also when the root is kept: a package that became unavailable shows here.
inside 'bash scripts/install-deps.sh'
sha256sum scripts/install-deps.sh | cut -d' ' -f1 >"$root/.lumotrace-packages"
timed "root ready ($(inside 'cmake --version | head -n 1; g++ -dumpfullversion' | tr '\n' ' '))"

# --- the stages ----------------------------------------------------------

failed=()
for stage in "${stages[@]}"; do
    case $stage in
    # Debian 13's armhf is 64-bit time throughout: the plain build already
    # calls the C library's 64-bit ioctl, as time64.sh checks on Debian 12.
    armhf) command='bash scripts/stages/armhf.sh &&
        { arm-linux-gnueabihf-nm -D --undefined-only build/armhf/lumotrace_server | grep -qw __ioctl_time64 ||
            { echo "the armhf server does not call __ioctl_time64: not a 64-bit time build" >&2; false; }; }' ;;
    vm-armhf) command='bash tests/vm/run.sh armhf' ;;
    *) command="bash scripts/stages/$stage.sh" ;;
    esac
    say "=== $stage"
    if inside "$command"; then
        timed "$stage passed"
        if [ "$stage" = package ]; then
            # Beside the Debian 12 packages of the package stage.
            rm -rf build/packages/trixie
            mkdir -p build/packages/trixie
            cp "$build"/build/packages/*.deb build/packages/trixie/
            ls -l build/packages/trixie
        fi
    else
        failed+=("$stage")
        timed "$stage FAILED"
    fi
done

say "wall time $((SECONDS - stage_start)) s; failed: ${failed[*]:-none}"
[ ${#failed[@]} -eq 0 ]
