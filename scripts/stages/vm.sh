#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The real-kernel checks: Debian's own x86_64 and armhf kernels booted in
# qemu with the server and the checker in an initramfs (tests/vm/run.sh);
# on armhf once more with the server built for 64-bit time.
# Prints each run's wall time; fails when any check fails.
set -uo pipefail
cd "$(dirname "$0")/../.."

failed=()
for arch in x86_64 armhf armhf-time64; do
    start=$SECONDS
    if ! bash tests/vm/run.sh "$arch"; then
        failed+=("$arch")
    fi
    echo "vm $arch: stage wall time $((SECONDS - start)) s"
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "vm: failed on ${failed[*]}"
    exit 1
fi
