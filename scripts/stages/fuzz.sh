#!/usr/bin/env bash
# Builds the libFuzzer target over the key message path with clang and runs
# it for a bounded time (first argument, in seconds; 60 by default) from the
# committed seed corpus. Any finding (a crash, a sanitizer report, a broken
# property, a hang) fails the stage and leaves the input under build/fuzz/run.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}

cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DLUMOTRACE_FUZZ=ON -DLUMOTRACE_TESTS=OFF
cmake --build build/fuzz --target lumotrace_fuzz_send_keys -j"$(nproc)"

run=build/fuzz/run
mkdir -p "$run/corpus"
rm -f "$run"/crash-* "$run"/leak-* "$run"/timeout-* "$run"/oom-* "$run"/slow-unit-*

# New inputs go into the first directory, so the committed corpus stays as
# it is. A single input is cut off after 16384 bytes by the server, hence
# -max_len; -timeout is only a hang guard.
status=0
build/fuzz/fuzz/lumotrace_fuzz_send_keys \
    -max_total_time="$seconds" -max_len=16384 -timeout=60 -rss_limit_mb=4096 \
    -dict=fuzz/keycodes.dict -artifact_prefix="$run/" -print_final_stats=1 \
    "$run/corpus" fuzz/corpus >"$run/log" 2>&1 || status=$?
tail -n 20 "$run/log"

if [ "$status" -ne 0 ]; then
    echo "fuzz: finding (exit status $status); full log in $run/log"
    for f in "$run"/crash-* "$run"/leak-* "$run"/timeout-* "$run"/oom-*; do
        [ -e "$f" ] || continue
        echo "fuzz: input $f:"
        od -A d -c "$f" | head -n 20
    done
    echo "fuzz: once mended, add the input to fuzz/corpus (see fuzz/README.md)"
    exit 1
fi
