# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Shared by the install and package checks. Sourced; expects set -euo pipefail.

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# What the build BUILD (set by the sourcing script) installs besides the
# server: the client's command and library, unless it was left out.
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck disable=SC2154 # build is set by the sourcing script
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
client_built=$(cache_value LUMOTRACE_CLIENT)
client_libdir=$(cache_value CMAKE_INSTALL_LIBDIR)

# The regular files that an install puts under PREFIX, sorted: those of
# one install component (server, client, client-dev) or, without one, of
# all that the build has.
expected_files() {
    local prefix=$1 component=${2:-} header
    {
        if [ -z "$component" ] || [ "$component" = server ]; then
            printf '%s\n' \
                "$prefix/bin/lumotrace_server" \
                "$prefix/lib/modules-load.d/lumotrace-uinput.conf" \
                "$prefix/lib/systemd/system/lumotrace.service" \
                "$prefix/lib/sysusers.d/lumotrace.conf" \
                "$prefix/lib/udev/rules.d/60-lumotrace-uinput.rules" \
                "$prefix/share/doc/lumotrace-server/CHANGELOG.md" \
                "$prefix/share/doc/lumotrace-server/README.md" \
                "$prefix/share/doc/lumotrace-server/changelog.gz" \
                "$prefix/share/doc/lumotrace-server/copyright" \
                "$prefix/share/doc/lumotrace-server/examples/send_keys.py" \
                "$prefix/share/man/man8/lumotrace_server.8.gz"
        fi
        [ "$client_built" = ON ] || return 0
        if [ -z "$component" ] || [ "$component" = client ]; then
            printf '%s\n' \
                "$prefix/bin/lumotrace-type" \
                "$prefix/share/bash-completion/completions/lumotrace-type" \
                "$prefix/share/doc/lumotrace-client/changelog.gz" \
                "$prefix/share/doc/lumotrace-client/copyright" \
                "$prefix/share/man/man1/lumotrace-type.1.gz"
        fi
        if [ -z "$component" ] || [ "$component" = client-dev ]; then
            printf '%s\n' \
                "$prefix/$client_libdir/liblumotrace_client.a" \
                "$prefix/$client_libdir/pkgconfig/lumotrace-client.pc" \
                "$prefix/$client_libdir/cmake/lumotrace_client/lumotrace_clientConfig.cmake" \
                "$prefix/$client_libdir/cmake/lumotrace_client/lumotrace_clientConfigVersion.cmake" \
                "$prefix/$client_libdir/cmake/lumotrace_client/lumotrace_client_targets.cmake" \
                "$prefix/$client_libdir/cmake/lumotrace_client/lumotrace_client_targets-$(cache_value CMAKE_BUILD_TYPE | tr '[:upper:]' '[:lower:]').cmake" \
                "$prefix/share/doc/lumotrace-client-dev/changelog.gz" \
                "$prefix/share/doc/lumotrace-client-dev/copyright"
            for header in "$source_dir"/client/include/lumotrace/* "$source_dir"/protocol/lumotrace/*; do
                echo "$prefix/include/lumotrace/${header##*/}"
            done
        fi
    } | LC_ALL=C sort
}

# Compares the files (and links) under ROOT with those expected for PREFIX
# (and COMPONENT).
check_file_list() {
    local root=$1 prefix=$2 what=$3 component=${4:-}
    local actual
    actual=$(cd "$root" && find . \( -type f -o -type l \) | sed 's|^\.||' | LC_ALL=C sort)
    if [ "$actual" != "$(expected_files "$prefix" "$component")" ]; then
        fail "$what: unexpected file list"
        diff <(expected_files "$prefix" "$component") <(printf '%s\n' "$actual") >&2 || true
    fi
}

# Checks the unit under ROOT for PREFIX: its paths, and systemd-analyze
# verify with the root's binary, which must report nothing at all.
check_unit() {
    local root=$1 prefix=$2 what=$3
    local unit=$root$prefix/lib/systemd/system/lumotrace.service
    local exec_start documentation
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    [ "$exec_start" = "$prefix/bin/lumotrace_server /run/lumotrace/lumotrace.socket" ] ||
        fail "$what: ExecStart=$exec_start"
    documentation=$(sed -n 's|^Documentation=file://||p' "$unit")
    [ -f "$root$documentation" ] || fail "$what: Documentation= names a missing file: $documentation"

    # verify loads the unit's default dependencies from the root; they come
    # from this machine, in a copy so that the checked tree stays as it is.
    local verify_root
    verify_root=$(mktemp -d "${TMPDIR:-/tmp}/lumotrace-verify-XXXXXX")
    cp -a "$root/." "$verify_root/"
    mkdir -p "$verify_root/usr/lib/systemd/system"
    cp -n /usr/lib/systemd/system/*.target /usr/lib/systemd/system/*.slice \
        "$verify_root/usr/lib/systemd/system/"
    local output status=0
    output=$(systemd-analyze verify --root="$verify_root" \
        "$verify_root$prefix/lib/systemd/system/lumotrace.service" 2>&1) || status=$?
    rm -rf "$verify_root"
    if [ "$status" -ne 0 ] || [ -n "$output" ]; then
        fail "$what: systemd-analyze verify (status $status): $output"
    fi
}

# The names that must agree across the installed files under ROOT/PREFIX:
# the unit's user and groups exist in the sysusers.d file, and the group
# that the udev rule gives /dev/uinput is one of the service's.
check_names() {
    local root=$1 prefix=$2 what=$3
    local unit=$root$prefix/lib/systemd/system/lumotrace.service
    local sysusers=$root$prefix/lib/sysusers.d/lumotrace.conf
    local rule=$root$prefix/lib/udev/rules.d/60-lumotrace-uinput.rules
    local users groups name
    users=$(awk '$1 == "u" { print $2 }' "$sysusers")
    groups=$(awk '$1 == "u" || $1 == "g" { print $2 }' "$sysusers")
    name=$(sed -n 's/^User=//p' "$unit")
    grep -qx "$name" <<<"$users" || fail "$what: User=$name is not made by sysusers.d"
    # shellcheck disable=SC2013 # the values are lists of words
    for name in $(sed -n 's/^Group=//p; s/^SupplementaryGroups=//p' "$unit"); do
        grep -qx "$name" <<<"$groups" || fail "$what: the group $name is not made by sysusers.d"
    done
    name=$(sed -n 's/.*GROUP="\([^"]*\)".*/\1/p' "$rule")
    if [ -z "$name" ] || ! grep -qw -- "$name" <(sed -n 's/^SupplementaryGroups=//p' "$unit"); then
        fail "$what: the udev rule's group \"$name\" is not among the service's SupplementaryGroups"
    fi
    grep -qx uinput "$root$prefix/lib/modules-load.d/lumotrace-uinput.conf" ||
        fail "$what: modules-load.d does not load uinput"
}
