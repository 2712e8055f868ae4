# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The downloads of the VM checks: Debian's kernel and busybox, fetched with
# apt-get download into the cache and unpacked with dpkg-deb (nothing is
# installed). Sourced by run.sh and boot/run.sh; expects arch, deb_arch,
# flavour, cache and say().

# Fetches one package into a scratch folder of the cache and prints the
# .deb's path.
download() {
    local package=$1 folder=$cache/download
    rm -rf "$folder"
    mkdir -p "$folder"
    # A stale package list names versions that the mirror has dropped.
    (cd "$folder" && { apt-get download -qq -o APT::Sandbox::User=root "$package:$deb_arch" ||
        { apt-get update -qq && apt-get download -qq -o APT::Sandbox::User=root "$package:$deb_arch"; }; } >&2)
    ls "$folder"/*.deb
}

# The versioned image package that linux-image-FLAVOUR points to.
kernel_package() {
    apt-cache depends "linux-image-$flavour:$deb_arch" 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { sub(/:.*/, "", $2); print $2; exit }'
}

# The uncompressed ELF kernel inside a bzImage, found the way the kernel
# source's extract-vmlinux does: decompress from each compression magic
# until an ELF header comes out.
extract_elf() {
    local image=$1 target=$2 entry magic tool offset
    for entry in 'fd377a585a00:xz -dc' '28b52ffd:zstd -dcq' '1f8b0800:gzip -dc'; do
        magic=$(sed 's/../\\x&/g' <<<"${entry%%:*}")
        tool=${entry#*:}
        for offset in $(LC_ALL=C grep -obUaP "$magic" "$image" | cut -d: -f1); do
            # Trailing data after the stream makes the tool complain; the
            # ELF header decides.
            tail -c +$((offset + 1)) "$image" | $tool >"$target.part" 2>/dev/null || true
            if [ "$(head -c 4 "$target.part" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]; then
                mv "$target.part" "$target"
                return 0
            fi
        done
    done
    rm -f "$target.part"
    return 1
}

# Fetches the kernel package into DIR (once) and sets kernel to its folder
# there and kernel_version: the image (for x86_64 the uncompressed ELF,
# whose direct boot (PVH) skips the slow decompression under emulation) in
# $kernel/image, and the given paths below lib/modules/VERSION (wildcards
# allowed) in $kernel/modules/VERSION, uncompressed: Debian 13 keeps them in
# /usr/lib, compressed with xz.
prepare_kernel() {
    local dir=$1 package deb stage version path
    shift
    package=$(kernel_package)
    if [ -z "$package" ]; then
        apt-get update -qq >&2 || true
        package=$(kernel_package)
    fi
    if [ -z "$package" ]; then
        # Offline: any kernel cached before will do.
        package=$(ls "$dir" 2>/dev/null | grep '^linux-image-' | tail -n 1 || true)
    fi
    [ -n "$package" ] || { say "no linux-image-$flavour:$deb_arch package known to apt" >&2; return 1; }
    kernel=$dir/$package
    if [ ! -f "$kernel/unpacked" ]; then
        say "downloading $package" >&2
        deb=$(download "$package")
        stage=$dir/unpack
        rm -rf "$stage" "$kernel"
        mkdir -p "$stage" "$kernel"
        local patterns=('./boot/vmlinuz-*')
        for path in "$@"; do
            patterns+=("./*lib/modules/*/$path*")
        done
        dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$stage" --wildcards "${patterns[@]}"
        version=$(basename "$stage"/boot/vmlinuz-*)
        version=${version#vmlinuz-}
        if [ "$arch" = x86_64 ]; then
            extract_elf "$stage/boot/vmlinuz-$version" "$kernel/image" ||
                { say "no ELF kernel found in vmlinuz-$version" >&2; return 1; }
        else
            cp "$stage/boot/vmlinuz-$version" "$kernel/image"
        fi
        [ -d "$stage/lib/modules" ] || { mkdir -p "$stage/lib" && mv "$stage/usr/lib/modules" "$stage/lib/"; }
        find "$stage/lib/modules" -name '*.ko.xz' -exec xz -d {} +
        mv "$stage/lib/modules" "$kernel/modules"
        echo "$version" >"$kernel/version"
        rm -rf "$stage" "$cache/download"
        touch "$kernel/unpacked"
    fi
    kernel_version=$(cat "$kernel/version")
}

prepare_busybox() {
    busybox=$cache/busybox
    if [ ! -f "$busybox" ]; then
        say "downloading busybox-static" >&2
        local deb stage=$cache/unpack
        deb=$(download busybox-static)
        rm -rf "$stage"
        dpkg-deb -x "$deb" "$stage"
        local binary=$stage/bin/busybox
        # Only /usr/bin on Debian 13.
        [ -f "$binary" ] || binary=$stage/usr/bin/busybox
        cp "$binary" "$busybox.part"
        mv "$busybox.part" "$busybox"
        rm -rf "$stage" "$cache/download"
    fi
}
