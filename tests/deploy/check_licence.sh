#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every tracked source file names its licence in its first five lines:
# "SPDX-License-Identifier: MIT".
#     check_licence.sh [REPOSITORY]
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}"

# Code, build and configuration files; not documentation, licence texts,
# the Debian changelog (its format has no comments) or data.
is_source() {
    case $1 in
    *.md | LICENSE | */copyright | */changelog.in | .gitignore) return 1 ;;
    fuzz/corpus*/* | *.dat | *.png | *.dict) return 1 ;;
    esac
    return 0
}

failures=0
checked=0
while IFS= read -r file; do
    is_source "$file" || continue
    checked=$((checked + 1))
    if ! head -n 5 "$file" | grep -q 'SPDX-License-Identifier: MIT'; then
        echo "FAIL: $file: no \"SPDX-License-Identifier: MIT\" in its first five lines" >&2
        failures=$((failures + 1))
    fi
done < <(git ls-files)
[ "$failures" -eq 0 ] || exit 1
echo "ok: licence line in all $checked source files"
