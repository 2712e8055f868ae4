#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmark so that it cannot rot, and makes one smoke pass of
# every measurement; its figures mean nothing and are not looked at.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DLUMOTRACE_BENCH=ON -DLUMOTRACE_TESTS=OFF
cmake --build build/bench -j"$(nproc)" --target lumotrace_bench
build/bench/bench/lumotrace_bench --quick > /dev/null
