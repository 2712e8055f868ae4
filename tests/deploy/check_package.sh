#!/usr/bin/env bash
# Builds the Debian package of a build tree with cpack and checks it: its
# control fields, that Depends names the package of every shared library
# the binary needs, its file list once unpacked into a scratch root with
# dpkg -x, the binary's architecture, the unit, and the maintainer scripts.
#     check_package.sh BUILD_DIR [OUTPUT_DIR]
# With OUTPUT_DIR, the checked .deb is copied there.
set -euo pipefail
build=$1
output_dir=${2:-}
# shellcheck source=tests/deploy/common.sh
source "$(dirname "$0")/common.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/lumotrace-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "FAIL: cpack made ${#debs[@]} packages" >&2; exit 1; }
deb=${debs[0]}

field() { dpkg-deb --field "$deb" "$1"; }
arch=$(field Architecture)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ "$(field Package)" = lumotrace-server ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(basename "$deb")" = "lumotrace-server_${version}_${arch}.deb" ] || fail "file name $(basename "$deb")"

# Unpacked as dpkg would install it, without running its scripts.
root=$scratch/root
dpkg -x "$deb" "$root"
check_file_list "$root" /usr "package"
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

# Every library the programs need, by its package in this architecture.
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
depends=$(field Depends)
depends_names=$(printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | LC_ALL=C sort)
needed_packages=$(
    readelf -d "$root"/usr/bin/* | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | while read -r soname; do
        dpkg -S "*/$soname" 2>/dev/null |
            sed -n "s|^\([^:]*\):$arch: /\(usr/\)\{0,1\}lib/$multiarch/$soname\$|\1|p" | head -n 1 |
            grep . || echo "no package for $soname" >&2
    done | LC_ALL=C sort -u)
[ -n "$needed_packages" ] || fail "no library package found for the binary"
if [ "$depends_names" != "$needed_packages" ]; then
    fail "Depends: $depends; the programs need the packages: ${needed_packages//$'\n'/ }"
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
    cp "$deb" "$output_dir/"
fi
[ "$failures" -eq 0 ] || exit 1
echo "ok: $(basename "$deb"): Depends: $depends"
