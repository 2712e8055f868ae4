#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is needed, then builds and runs the test stages of
# scripts/stages/: those named, in the order given, or else every stage: the
# native suite, the sanitizer suite, the armhf suite under emulation, the
# fuzzer, the real-kernel checks in a VM, the packaging checks and the
# package booted in a VM.
#
#   bash scripts/test-all.sh [STAGE...]    # e.g. native vm
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

all_stages=(native sanitize valgrind armhf time64 fuzz vm package boot bench trixie)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")

# A stage that is not there fails the run before anything else is done, so
# that a renamed or mistyped one never passes for a run that went well.
missing=()
for stage in "${stages[@]}"; do
    [ -f "scripts/stages/$stage.sh" ] || missing+=("$stage")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "test-all: no such stage: ${missing[*]} (the stages: ${all_stages[*]})" >&2
    exit 2
fi
# Nor does a new stage stay out of the full run unnoticed.
for script in scripts/stages/*.sh; do
    stage=$(basename "$script" .sh)
    if [[ " ${all_stages[*]} " != *" $stage "* ]]; then
        echo "test-all: $script is not among the stages of a full run: add it to all_stages" >&2
        exit 2
    fi
done

bash scripts/install-deps.sh || exit 1

passed=0
failed=0
failed_names=()
start=$SECONDS
for stage in "${stages[@]}"; do
    echo "=== stage $stage"
    stage_start=$SECONDS
    if bash "scripts/stages/$stage.sh"; then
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
