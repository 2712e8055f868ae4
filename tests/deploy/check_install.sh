#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# cmake --install of a build tree, with DESTDIR and two prefixes: the file
# list, the unit's paths following the prefix, and systemd-analyze verify.
#     check_install.sh BUILD_DIR
set -euo pipefail
build=$1
# shellcheck source=tests/deploy/common.sh
source "$(dirname "$0")/common.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/lumotrace-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

for prefix in /usr/local /usr; do
    root=$scratch/root${prefix//\//_}
    DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
        { cat "$scratch/install.log" >&2; fail "install to $prefix"; continue; }
    check_file_list "$root" "$prefix" "install to $prefix"
    check_unit "$root" "$prefix" "install to $prefix"
    check_names "$root" "$prefix" "install to $prefix"
    [ -x "$root$prefix/bin/lumotrace_server" ] || fail "install to $prefix: the binary is not executable"
done

[ "$failures" -eq 0 ] || exit 1
echo "ok: install tree"
