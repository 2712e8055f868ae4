#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The socket tests with the server under valgrind's memcheck: any invalid
# access, use of uninitialised memory or definitely lost block fails.
# Builds and uses the native release build, or the build directory given.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/native}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"$(nproc)"

command -v valgrind >/dev/null || { echo "valgrind: not installed (scripts/install-deps.sh)"; exit 1; }
reports=$PWD/build/valgrind
rm -rf "$reports" && mkdir -p "$reports"
# The harness puts this prefix before the server command, split on spaces,
# and executes it without a PATH search.
# - Reports go to files: the tests check every byte of the server's stderr.
# - The coroutine stacks are 64 KiB heap blocks side by side; with the
#   default threshold of 2 MB, a switch between two of them looks like a
#   huge frame and buries the run in false reports. No real frame of the
#   server comes near 16 KiB.
# - Errors are counted at exit; a distinct status keeps them apart from
#   the server's own status 1, which many tests expect.
# - Leaks are only checked when the server exits, which the fatal-path
#   tests make it do; most tests end it with SIGKILL.
export LUMOTRACE_SERVER_WRAPPER="$(command -v valgrind) --error-exitcode=97 --leak-check=full \
--errors-for-leak-kinds=definite --show-leak-kinds=definite --max-stackframe=16384 -q \
--log-file=$reports/memcheck.%p.log"
# Everything runs tens of times slower.
export LUMOTRACE_TEST_HANG_GUARD=300

# Descriptor exhaustion counts the server's descriptors against its limit,
# and valgrind holds descriptors of its own in the same process.
status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -E '^server\.descriptor_exhaustion\.' || status=1

# Invalid accesses are written when they happen, also by servers that are
# killed later; the stack-switch notes are not errors.
found=$(grep -l -v -E '^==[0-9]+== ?$|Warning: client switching stacks|to suppress, use: --max-stackframe|further instances of this message will not be shown' \
    "$reports"/memcheck.*.log 2>/dev/null || true)
if [ -n "$found" ]; then
    echo "valgrind: reports in:"
    echo "$found"
    for f in $found; do head -n 60 "$f"; done | head -n 300
    status=1
fi
echo "valgrind: $(ls "$reports" | wc -l) server runs checked"
exit $status
