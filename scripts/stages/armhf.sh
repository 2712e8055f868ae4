#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The board's build: the server, the fake platform layer and the tests cross
# compiled for armhf, with UndefinedBehaviorSanitizer, and the whole suite run
# under qemu-arm-static (CTest, test discovery and the tests that start the
# server all go through the toolchain file's emulator). AddressSanitizer
# stays in the native sanitize stage: under qemu-user it reports false errors
# on the coroutine stacks and its leak checker aborts.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/armhf
# GCC's sanitizer instrumentation draws false maybe-uninitialized warnings
# from Boost's optional inside Property Tree, and from GCC 14 on false
# dangling-pointer ones from Boost.Exception's exception_ptr (a reference
# bound to a temporary, whose life that extends); the plain builds keep them.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMOTRACE_SANITIZE=undefined \
    "-DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized -Wno-dangling-pointer"
cmake --build "$build" -j"$(nproc)"

# Really an armhf build, run through the emulator, not the host's programs.
file -L "$build/lumotrace_server" | grep -q 'ELF 32-bit LSB .*ARM'
grep -q 'qemu-arm' "$build/CMakeCache.txt"

# A report ends the process with its own status and lands in the stderr that
# the tests compare byte for byte, so any report fails a test, as in the
# native sanitizer stage.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=87
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
