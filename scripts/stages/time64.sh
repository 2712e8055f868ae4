#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The board's next OS release builds 32-bit programs with a 64-bit time_t
# and 64-bit file offsets. Cross builds that variant (release, no sanitizer)
# and runs the whole suite on it under qemu-arm-static.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/time64
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
cmake --build "$build" -j"$(nproc)"

# The flags took effect: the server calls the C library's 64-bit names of
# open and ioctl, which the fake platform layer must stand in for as well.
imports=$(arm-linux-gnueabihf-nm -D --undefined-only "$build/lumotrace_server")
exports=$(arm-linux-gnueabihf-nm -D --defined-only "$build/fake/libfake_platform.so")
for symbol in open64 __ioctl_time64; do
    if ! grep -qw "$symbol" <<<"$imports"; then
        echo "time64 server does not call $symbol: not a 64-bit time build" >&2
        exit 1
    fi
done
for symbol in open open64 __open_2 __open64_2 ioctl __ioctl_time64 write close; do
    if grep -qw "$symbol" <<<"$imports" && ! grep -qw "$symbol" <<<"$exports"; then
        echo "the fake platform layer does not define $symbol, which the server calls" >&2
        exit 1
    fi
done

ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
