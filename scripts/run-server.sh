#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building needs, builds the server and runs it in the
# foreground on the given socket path (default /tmp/lumotrace.socket).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --build-only
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DLUMOTRACE_TESTS=OFF
cmake --build build/release -j"$(nproc)"
exec build/release/lumotrace_server "${1:-/tmp/lumotrace.socket}"
