#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots Debian's own kernel for one architecture in qemu, with the server, its
# shared libraries, the checker, busybox and the kernel's evdev and uinput
# modules in an initramfs (x86_64 and armhf: also lumotrace-type, the typing
# checker and the keymap data), and reports what the checkers found.
#
#   tests/vm/run.sh x86_64|armhf|armhf-time64
#
# armhf-time64 is the armhf run with the server built for 64-bit time_t and
# file offsets, as the board's next OS release builds everything.
# Downloads (apt-get download, unpacked with dpkg-deb; nothing is installed)
# are cached in cache/vm/ARCH, the build goes to build/vm/ARCH.
# VM_TIMEOUT (seconds, default 300) bounds the qemu run.
set -euo pipefail

arch=${1:-}
cd "$(dirname "$0")/../.."

case $arch in
x86_64)
    deb_arch=amd64
    flavour=amd64
    build_dir=build/native
    configure=(-DCMAKE_BUILD_TYPE=Release)
    cxx=g++
    list_libraries() { ldd "$1"; }
    qemu=(qemu-system-x86_64 -accel tcg)
    console=ttyS0
    typing=yes
    ;;
armhf | armhf-time64)
    deb_arch=armhf
    flavour=armmp
    # A release build of its own: the armhf stage's build folder carries the
    # tests and a sanitizer.
    build_dir=build/vm/$arch/server
    configure=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DCMAKE_BUILD_TYPE=Release
        -DLUMOTRACE_TESTS=OFF)
    if [ "$arch" = armhf-time64 ]; then
        configure+=("-DCMAKE_CXX_FLAGS=-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
    fi
    cxx=arm-linux-gnueabihf-g++
    # The armhf loader, run by the emulator, resolves like the board would.
    list_libraries() { qemu-arm-static /lib/ld-linux-armhf.so.3 --list "$1"; }
    qemu=(qemu-system-arm -M virt -cpu cortex-a15)
    console=ttyAMA0
    # The typing checks need the command only once per kernel.
    if [ "$arch" = armhf ]; then typing=yes; else typing=; fi
    ;;
*)
    echo "usage: $0 x86_64|armhf|armhf-time64" >&2
    exit 2
    ;;
esac

# Both armhf runs boot the same kernel.
cache=cache/vm/$deb_arch
out=build/vm/$arch
mkdir -p "$cache" "$out"

say() { echo "vm $arch: $*"; }
now() { echo "$EPOCHREALTIME"; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# --- downloads ---------------------------------------------------------

# shellcheck source=tests/vm/downloads.sh
source tests/vm/downloads.sh

# --- builds ------------------------------------------------------------

build_server() {
    if [ "$deb_arch" = armhf ] && [ ! -f cmake/toolchain-armhf.cmake ]; then
        say "cmake/toolchain-armhf.cmake is missing" >&2
        return 1
    fi
    # A build folder that another stage set up keeps its own settings.
    if [ ! -f "$build_dir/CMakeCache.txt" ]; then
        cmake -S . -B "$build_dir" "${configure[@]}" >/dev/null
    fi
    cmake --build "$build_dir" --target lumotrace_server -j"$(nproc)" >/dev/null
    server=$build_dir/lumotrace_server
}

build_checker() {
    local sources=(tests/vm/checker.cpp tests/vm/evdev.cpp tests/vm/support.cpp)
    checker=$out/checker
    local file stale=
    [ -f "$checker" ] || stale=1
    for file in "${sources[@]}" tests/vm/*.hpp; do
        [ "$file" -nt "$checker" ] && stale=1
    done
    if [ -n "$stale" ]; then
        # Static: the initramfs has no C++ library of its own for it.
        "$cxx" -std=c++17 -O2 -Wall -Wextra -Wpedantic -Werror -static -o "$checker" "${sources[@]}"
    fi
}

# lumotrace-type from the server's build folder and the typing checker,
# which links libxkbcommon: Debian has no static library of it, so both are
# copied with their shared libraries.
build_typing() {
    cmake --build "$build_dir" --target lumotrace-type -j"$(nproc)" >/dev/null
    command=$build_dir/client/command/lumotrace-type
    local sources=(tests/vm/typing_checker.cpp tests/vm/typing_reader.cpp tests/vm/xkb_text.cpp
        tests/vm/evdev.cpp tests/vm/support.cpp)
    typing_checker=$out/typing_checker
    local file stale=
    [ -f "$typing_checker" ] || stale=1
    for file in "${sources[@]}" tests/vm/*.hpp; do
        [ "$file" -nt "$typing_checker" ] && stale=1
    done
    if [ -n "$stale" ]; then
        "$cxx" -std=c++17 -O2 -Wall -Wextra -Wpedantic -Werror -o "$typing_checker" "${sources[@]}" -lxkbcommon
    fi
}

# A binary with its loader and every library at the path the loader names,
# so that it runs unchanged.
copy_with_libraries() {
    local binary=$1 target=$2 root=$3 path
    cp "$binary" "$root$target"
    for path in $(list_libraries "$binary" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
        mkdir -p "$root$(dirname "$path")"
        cp -L "$path" "$root$path"
    done
}

# The keymaps and the Compose table that the command and the decoder read:
# xkb-data's evdev rules and the parts they name (no geometry), the rules'
# registry (evdev.xml), against which the command checks a variant or
# option, libx11-data's en_US.UTF-8 table with the indexes that lead to it.
copy_typing() {
    local root=$1 xkb=/usr/share/X11/xkb locale=/usr/share/X11/locale
    copy_with_libraries "$command" /usr/local/bin/lumotrace-type "$root"
    copy_with_libraries "$typing_checker" /usr/local/bin/typing_checker "$root"
    mkdir -p "$root$xkb/rules" "$root$locale"
    cp -r "$xkb/compat" "$xkb/keycodes" "$xkb/symbols" "$xkb/types" "$root$xkb/"
    cp "$xkb/rules/evdev" "$xkb/rules/evdev.xml" "$root$xkb/rules/"
    cp -r "$locale/en_US.UTF-8" "$locale/compose.dir" "$locale/locale.alias" "$locale/locale.dir" \
        "$root$locale/"
}

build_initramfs() {
    local root=$out/root path
    rm -rf "$root"
    mkdir -p "$root"/{bin,dev,proc,sys,tmp,modules,usr/local/bin}
    cp "$busybox" "$root/bin/busybox"
    cp tests/vm/init.sh "$root/init"
    chmod 0755 "$root/init"
    cp "$kernel/modules/$kernel_version/$evdev_module" "$kernel/modules/$kernel_version/$uinput_module" \
        "$root/modules/"
    cp "$server" "$root/usr/local/bin/lumotrace_server"
    cp "$checker" "$root/usr/local/bin/checker"
    # The loader and every library at the path the loader names, so that the
    # binary runs unchanged.
    for path in $(list_libraries "$server" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
        mkdir -p "$root$(dirname "$path")"
        cp -L "$path" "$root$path"
    done
    [ -z "$typing" ] || copy_typing "$root"
    (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$out/initramfs.cpio"
}

# --- run ---------------------------------------------------------------

start=$(now)
evdev_module=kernel/drivers/input/evdev.ko
uinput_module=kernel/drivers/input/misc/uinput.ko
prepare_kernel "$cache" "$evdev_module" "$uinput_module"
prepare_busybox
build_server
build_checker
[ -z "$typing" ] || build_typing
build_initramfs
say "prepared in $(seconds_since "$start") s ($(basename "$kernel"))"

log=$out/console.log
rm -f "$log"
boot=$(now)
status=0
timeout --kill-after=10 "${VM_TIMEOUT:-300}" "${qemu[@]}" -m 512 -smp 1 \
    -nographic -no-reboot -nic none -monitor none -serial "file:$log" \
    -kernel "$kernel/image" -initrd "$out/initramfs.cpio" \
    -append "console=$console rdinit=/init panic=-1 quiet mitigations=off cryptomgr.notests rodata=off" \
    </dev/null || status=$?
run_time=$(seconds_since "$boot")

# The firmware's last line has no line end, so the marker may follow it.
results=$(tr -d '\r' <"$log" 2>/dev/null |
    sed -n '/vm-checks begin/,/^vm-checks end/{s/^.*vm-checks begin/vm-checks begin/;p}')
passed=$(grep -c '^ok ' <<<"$results" || true)
failed=$(grep -c '^FAIL' <<<"$results" || true)
sed 's/^/  /' <<<"$results"

problem=
[ "$status" -eq 0 ] || problem="qemu ended with status $status (124: timeout)"
grep -q '^vm-checks end' <<<"$results" || problem=${problem:-"the checks did not finish"}
phases=2
[ -z "$typing" ] || phases=3
[ "$(grep -c '^with-uinput: \|^without-uinput: \|^typing: ' <<<"$results")" -eq "$phases" ] ||
    problem=${problem:-"a checker phase did not report"}
[ "$passed" -gt 0 ] || problem=${problem:-"no check passed"}
[ "$failed" -eq 0 ] || problem=${problem:-"$failed checks failed"}

say "$passed passed, $failed failed; VM run $run_time s, wall time $(seconds_since "$start") s"
if [ -n "$problem" ]; then
    say "FAILED: $problem; end of the console log ($log):"
    tr -d '\r' <"$log" 2>/dev/null | tail -n 30 | sed 's/^/  | /'
    exit 1
fi
