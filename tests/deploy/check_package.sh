#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages of a build tree with cpack and checks them:
# every package has the files of its install component (once unpacked into
# a scratch root with dpkg -x), its DEP-5 copyright file and its Debian
# changelog, and passes lintian with no error and no warning; the server's
# package also its control fields, that Depends names the package of every
# shared library the binary needs, the binary's architecture, the unit, and
# the maintainer scripts.
#     check_package.sh BUILD_DIR [OUTPUT_DIR]
# With OUTPUT_DIR, the checked .deb files are copied there.
set -euo pipefail
build=$1
output_dir=${2:-}
# shellcheck source=tests/deploy/common.sh
source "$(dirname "$0")/common.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/lumotrace-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[[ "$version" == *+deb[0-9]* ]] || fail "Version $version names no Debian release (+debNN)"

# One package per install component of the build.
components=$(sed -n 's/^set(CPACK_COMPONENTS_ALL "\(.*\)")$/\1/p' "$build/CPackConfig.cmake" | tr ';' ' ')
debs=()
for component in $components; do
    name=lumotrace-$component
    matches=("$scratch"/out/"${name}"_*.deb)
    if [ ! -f "${matches[0]}" ]; then
        fail "no package $name for the component $component"
        continue
    fi
    debs+=("${matches[0]}")
done
[ ${#debs[@]} -gt 0 ] || { echo "FAIL: cpack made no packages" >&2; exit 1; }

# What every package has.
for deb in "${debs[@]}"; do
    name=$(dpkg-deb --field "$deb" Package)
    arch=$(dpkg-deb --field "$deb" Architecture)
    [ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "$name: Version is not $version"
    [ "$(basename "$deb")" = "${name}_${version}_${arch}.deb" ] || fail "$name: file name $(basename "$deb")"
    unpacked=$scratch/unpacked-$name
    dpkg -x "$deb" "$unpacked"
    check_file_list "$unpacked" /usr "$name" "${name#lumotrace-}"
    doc=$unpacked/usr/share/doc/$name
    head -n 1 "$doc/copyright" 2>/dev/null |
        grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "$name: no machine-readable usr/share/doc/$name/copyright"
    grep -q '^License: MIT$' "$doc/copyright" 2>/dev/null || fail "$name: the copyright file names no MIT licence"
    top=$(gzip -dc "$doc/changelog.gz" 2>/dev/null | head -n 1) || true
    [[ "$top" == "lumotrace ($version) "*"; urgency="* ]] ||
        fail "$name: changelog.gz does not begin with this version's entry: $top"
    # Overrides, if any, are in the package with their reasons; lintian
    # applies them.
    status=0
    report=$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1) || status=$?
    if [ "$status" -ne 0 ] || grep -q '^[EW]: ' <<<"$report"; then
        fail "$name: lintian (status $status): $(grep -v '^running with root privileges' <<<"$report")"
    fi
done

server_debs=("$scratch"/out/lumotrace-server_*.deb)
deb=${server_debs[0]}
[ -f "$deb" ] || { echo "FAIL: no lumotrace-server package" >&2; exit 1; }
field() { dpkg-deb --field "$deb" "$1"; }
arch=$(field Architecture)

# Unpacked as dpkg would install it, without running its scripts.
root=$scratch/root
dpkg -x "$deb" "$root"
check_unit "$root" /usr "package"
check_names "$root" /usr "package"

binary=$root/usr/bin/lumotrace_server
description=$(file -b "$binary")
case $arch in
    amd64) machine="x86-64" ;;
    armhf) machine="ARM, EABI5" ;;
    *) machine="" ; fail "no check for the architecture $arch" ;;
esac
[[ "$description" == *"$machine"* ]] || fail "Architecture $arch, but the binary is: $description"
[[ "$description" == *", stripped"* ]] || fail "the binary is not stripped: $description"

# Every library the binary needs, by its package in this architecture.
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
depends=$(field Depends)
depends_names=$(printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | LC_ALL=C sort)
needed_packages=$(
    readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | while read -r soname; do
        dpkg -S "*/$soname" 2>/dev/null |
            sed -n "s|^\([^:]*\):$arch: /\(usr/\)\{0,1\}lib/$multiarch/$soname\$|\1|p" | head -n 1 |
            grep . || echo "no package for $soname" >&2
    done | LC_ALL=C sort -u)
[ -n "$needed_packages" ] || fail "no library package found for the binary"
if [ "$depends_names" != "$needed_packages" ]; then
    fail "Depends: $depends; the binary needs the packages: ${needed_packages//$'\n'/ }"
fi
# Computed ones carry the minimum versions from the libraries' symbols files.
[[ "$depends" == *"libc6 (>= "* ]] || fail "Depends has no computed version for libc6: $depends"

# Maintainer scripts: present, executable, and sound.
dpkg-deb --control "$deb" "$scratch/control"
for script in postinst prerm postrm; do
    path=$scratch/control/$script
    if [ ! -x "$path" ]; then
        fail "no executable $script"
        continue
    fi
    sh -n "$path" || fail "$script: syntax"
    if command -v shellcheck >/dev/null; then
        shellcheck -s sh "$path" >&2 || fail "$script: shellcheck"
    fi
done
sysusers_name=$(sed -n 's/^ *systemd-sysusers \([^ ]*\)$/\1/p' "$scratch/control/postinst")
if [ -z "$sysusers_name" ] || [ ! -f "$root/usr/lib/sysusers.d/$sysusers_name" ]; then
    fail "postinst runs systemd-sysusers on \"$sysusers_name\", which the package does not have"
fi

if [ -n "$output_dir" ] && [ "$failures" -eq 0 ]; then
    mkdir -p "$output_dir"
    cp "${debs[@]}" "$output_dir/"
fi
[ "$failures" -eq 0 ] || exit 1
for deb in "${debs[@]}"; do
    echo "ok: $(basename "$deb"): lintian clean; Depends: $(dpkg-deb --field "$deb" Depends)"
done
