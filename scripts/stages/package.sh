#!/usr/bin/env bash
# Release builds without tests for amd64 and for the armhf board, their
# Debian packages, and the package checks. The packages are left in
# build/packages. The install, unit and example client tests run in the
# native stage's ctest.
set -euo pipefail
cd "$(dirname "$0")/../.."

out=build/packages
rm -rf "$out"

build_and_check() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DLUMOTRACE_TESTS=OFF "$@"
    cmake --build "$dir" -j"$(nproc)"
    bash tests/deploy/check_package.sh "$dir" "$out"
}

build_and_check build/package-amd64
build_and_check build/package-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake

ls -l "$out"
