#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The licence lines; release builds without tests for amd64 and for the
# armhf board, their Debian packages, and the package checks (lintian among
# them). The packages are left in build/packages. The install, unit and
# example client tests run in the native stage's ctest.
set -euo pipefail
cd "$(dirname "$0")/../.."

out=build/packages
rm -rf "$out"

bash tests/deploy/check_licence.sh

# With Debian's build flags for the package's architecture, hardening
# included, as a Debian package build would use them.
build_and_check() {
    local dir=$1 arch=$2
    shift 2
    local flags=(env DEB_HOST_ARCH="$arch" DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get)
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DLUMOTRACE_TESTS=OFF \
        "-DCMAKE_CXX_FLAGS=$("${flags[@]}" CPPFLAGS) $("${flags[@]}" CXXFLAGS)" \
        "-DCMAKE_EXE_LINKER_FLAGS=$("${flags[@]}" LDFLAGS)" "$@"
    cmake --build "$dir" -j"$(nproc)"
    bash tests/deploy/check_package.sh "$dir" "$out"
}

build_and_check build/package-amd64 amd64
build_and_check build/package-armhf armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake

ls -l "$out"
