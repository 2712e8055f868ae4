#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang, the key message path's and the
# client mapper's, and runs each for its share of a bounded time (first
# argument, in seconds, for both together; 60 by default) from its committed
# seed corpus. Any finding (a crash, a sanitizer report, a broken property,
# a hang) fails the stage and leaves the input under build/fuzz/run*.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
start=$(date +%s)

cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DLUMOTRACE_FUZZ=ON -DLUMOTRACE_TESTS=OFF
cmake --build build/fuzz --target lumotrace_fuzz_send_keys lumotrace_fuzz_client_mapper -j"$(nproc)"

# fuzz TARGET RUN_DIR CORPUS DICT SECONDS MAX_LEN
fuzz() {
    local target=$1 run=$2 corpus=$3 dict=$4 time=$5 max_len=$6
    # libFuzzer takes 0 as "no limit".
    [ "$time" -ge 1 ] || time=1
    mkdir -p "$run/corpus"
    rm -f "$run"/crash-* "$run"/leak-* "$run"/timeout-* "$run"/oom-* "$run"/slow-unit-*
    # New inputs go into the first directory, so the committed corpus stays
    # as it is; -timeout is only a hang guard.
    local status=0
    "build/fuzz/fuzz/$target" \
        -max_total_time="$time" -max_len="$max_len" -timeout=60 -rss_limit_mb=4096 \
        -dict="$dict" -artifact_prefix="$run/" -print_final_stats=1 \
        "$run/corpus" "$corpus" >"$run/log" 2>&1 || status=$?
    echo "fuzz: $target"
    tail -n 20 "$run/log"
    if [ "$status" -ne 0 ]; then
        echo "fuzz: $target: finding (exit status $status); full log in $run/log"
        for f in "$run"/crash-* "$run"/leak-* "$run"/timeout-* "$run"/oom-*; do
            [ -e "$f" ] || continue
            echo "fuzz: input $f:"
            od -A d -c "$f" | head -n 20
        done
        echo "fuzz: once mended, add the input to $corpus (see fuzz/README.md)"
        return 1
    fi
}

# A single message is cut off after 16384 bytes by the server, hence its
# -max_len; texts and chords of 4 KiB reach every path of the mapper.
first=$(((seconds + 1) / 2))
status=0
fuzz lumotrace_fuzz_send_keys build/fuzz/run fuzz/corpus fuzz/keycodes.dict "$first" 16384 || status=1
fuzz lumotrace_fuzz_client_mapper build/fuzz/run-client-mapper fuzz/corpus_client_mapper \
    fuzz/client_mapper.dict "$((seconds - first))" 4096 || status=1
echo "fuzz: $(($(date +%s) - start)) s"
exit "$status"
