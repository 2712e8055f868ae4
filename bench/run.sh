#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmark, runs it (arguments go to lumotrace_bench) and puts
# the figures and the plot into bench/results.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DLUMOTRACE_BENCH=ON -DLUMOTRACE_TESTS=OFF
cmake --build build/bench -j"$(nproc)" --target lumotrace_bench
mkdir -p bench/results
build/bench/bench/lumotrace_bench --out bench/results "$@"
if command -v gnuplot > /dev/null; then
    gnuplot -e "dir='bench/results'" bench/plot.gp
else
    echo "gnuplot is not installed: no plot" >&2
fi
