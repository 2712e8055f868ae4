#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Release build of the server with its tests, run against the fake platform layer.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=Release
cmake --build build/native -j"$(nproc)"
ctest --test-dir build/native --output-on-failure -j"$(nproc)"
