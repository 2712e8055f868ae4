#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every tracked source file names its licence in its first five lines:
# "SPDX-License-Identifier: MIT". Files listed in spdx_pending.txt are known
# not to yet; a listed file that has the line, or that is gone, is an error
# too, so that the list only shrinks.
#     check_licence.sh [REPOSITORY]
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}"
pending_list=tests/deploy/spdx_pending.txt

# Code, build and configuration files; not documentation, licence texts,
# the Debian changelog (its format has no comments) or data.
is_source() {
    case $1 in
    *.md | LICENSE | */copyright | */changelog.in | .gitignore) return 1 ;;
    fuzz/corpus/* | *.dat | *.png | *.dict | "$pending_list") return 1 ;;
    esac
    return 0
}

pending=()
[ -f "$pending_list" ] && mapfile -t pending < <(grep -v '^#' "$pending_list" | grep .)
is_pending() {
    local file
    for file in "${pending[@]}"; do
        [ "$file" = "$1" ] && return 0
    done
    return 1
}

failures=0
checked=0
while IFS= read -r file; do
    is_source "$file" || continue
    checked=$((checked + 1))
    if head -n 5 "$file" | grep -q 'SPDX-License-Identifier: MIT'; then
        if is_pending "$file"; then
            echo "FAIL: $file has its SPDX line; remove it from $pending_list" >&2
            failures=$((failures + 1))
        fi
    elif ! is_pending "$file"; then
        echo "FAIL: $file: no \"SPDX-License-Identifier: MIT\" in its first five lines" >&2
        failures=$((failures + 1))
    fi
done < <(git ls-files)
for file in "${pending[@]}"; do
    if ! git ls-files --error-unmatch "$file" >/dev/null 2>&1; then
        echo "FAIL: $pending_list names $file, which is not tracked" >&2
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ] || exit 1
echo "ok: licence line in $((checked - ${#pending[@]})) of $checked source files, ${#pending[@]} pending"
