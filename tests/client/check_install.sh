#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library as another project gets it: installed (client-dev) into a
# staging directory, then a program built against it once through its CMake
# package and once through pkg-config, and run.
# Usage: check_install.sh BUILD_DIR WORK_DIR CXX
set -euo pipefail
build=$1 work=$2 cxx=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --component client-dev >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")

# Nothing but the library's files in the component, and its package's
# licence and changelog.
library_file="^\./(include/lumotrace/[a-z_]+\.hpp|$libdir/liblumotrace_client\.a|$libdir/pkgconfig/lumotrace-client\.pc"
library_file+="|$libdir/cmake/lumotrace_client/lumotrace_client[A-Za-z_-]*\.cmake"
library_file+="|share/doc/lumotrace-client-dev/(copyright|changelog\.gz))\$"
unexpected=$(cd "$stage$prefix" && find . -type f | { grep -Ev "$library_file" || true; })
if [ -n "$unexpected" ]; then
    echo "client-dev installs more than the library: $unexpected" >&2
    exit 1
fi

expected='{"keycodes":[42,35]}
{"keycodes":[23]}
{"keycodes":[100,16]}
{"keycodes":[29,21]}
/run/lumotrace/lumotrace.socket'

cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$stage$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
[ "$("$work/cmake/consumer")" = "$expected" ] || { echo "the CMake package's program maps wrongly" >&2; exit 1; }

# The .pc file finds its prefix from its own place, as in a package that
# installs below another prefix.
export PKG_CONFIG_PATH=$stage$prefix/$libdir/pkgconfig
# shellcheck disable=SC2046
"$cxx" -std=c++17 -o "$work/pkg-config-consumer" "$here/consumer/main.cpp" \
    $(pkg-config --cflags --libs lumotrace-client)
[ "$("$work/pkg-config-consumer")" = "$expected" ] || { echo "the pkg-config program maps wrongly" >&2; exit 1; }
echo "client-dev: the CMake package and pkg-config file build a working program"
