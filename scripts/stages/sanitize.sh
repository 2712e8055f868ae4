#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole suite with the server, the fake layer and the tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer; any report fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
# The build leaves out AddressSanitizer's stack redzones (CMakeLists.txt).
cmake -S . -B build/sanitize -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLUMOTRACE_SANITIZE=address,undefined
cmake --build build/sanitize -j"$(nproc)"
# clang links the sanitizer runtime into the executables; the preloaded fake
# layer then comes after it, which is what the runtime wants.
# A report ends the process with its own status and lands in the stderr that
# the tests compare byte for byte, so any report fails a test. The install
# and package checks are left to the plain build: they check files, not
# memory.
export ASAN_OPTIONS=detect_leaks=1:exitcode=86
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=87
ctest --test-dir build/sanitize --output-on-failure -j"$(nproc)" -E '^deploy\.(install|package)$'
