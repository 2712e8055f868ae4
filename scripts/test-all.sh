#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is needed, then builds and runs every test stage: the native
# suite, the sanitizer suite, the armhf suite under emulation, the fuzzer,
# the real-kernel checks in a VM, the packaging checks and the package
# booted in a VM.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || exit 1

stages=(native sanitize valgrind armhf time64 fuzz vm package boot bench trixie)
passed=0
failed=0
failed_names=()
start=$SECONDS
for stage in "${stages[@]}"; do
    script=scripts/stages/$stage.sh
    [ -f "$script" ] || continue
    echo "=== stage $stage"
    stage_start=$SECONDS
    if bash "$script"; then
        passed=$((passed + 1))
        echo "=== stage $stage passed in $((SECONDS - stage_start)) s"
    else
        failed=$((failed + 1))
        failed_names+=("$stage")
        echo "=== stage $stage FAILED in $((SECONDS - stage_start)) s"
    fi
done
echo "=== all stages took $((SECONDS - start)) s; failed: ${failed_names[*]:-none}"
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
