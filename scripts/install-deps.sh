#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs every Debian package that building, testing and deploying the
# server needs, for amd64 and for the armhf board. Idempotent.
# With --build-only: just what building the server and the client natively needs.
set -euo pipefail

build_packages=(
    build-essential cmake pkg-config scdoc
    libboost-dev libboost-system-dev libboost-coroutine-dev libboost-context-dev libudev-dev
    libxkbcommon-dev libevdev-dev libutf8proc-dev
    libxkbcommon-x11-dev libxcb1-dev libxcb-xinput-dev libxcb-xkb-dev libwayland-dev
)
packages=(
    "${build_packages[@]}" git
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-dev valgrind
    g++-arm-linux-gnueabihf qemu-user-static
    libboost-dev:armhf libboost-system-dev:armhf libboost-coroutine-dev:armhf
    libboost-context-dev:armhf libudev-dev:armhf
    libgtest-dev:armhf libgmock-dev:armhf libubsan1:armhf
    xkb-data libx11-data libxkbregistry-dev
    libxkbcommon-dev:armhf libevdev-dev:armhf libxkbregistry-dev:armhf
    libxkbcommon-x11-dev:armhf libxcb1-dev:armhf libxcb-xinput-dev:armhf libxcb-xkb-dev:armhf
    libwayland-dev:armhf libutf8proc-dev:armhf
    xvfb x11-xkb-utils
    qemu-system-x86 qemu-system-arm cpio xz-utils zstd
    socat python3
    systemd dpkg-dev file strace shellcheck lintian
    debootstrap e2fsprogs
    libx11-dev libxi-dev
)

if [ "${1:-}" = --build-only ]; then
    packages=("${build_packages[@]}")
fi

missing=()
if [ "${1:-}" != --build-only ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
fi
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # One transaction: the armhf libraries pull matching amd64 base libraries.
    apt-get install -y -qq --no-install-recommends "${packages[@]}"
fi
