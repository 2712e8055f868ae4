#!/bin/bash
# SPDX-License-Identifier: MIT
# The bash completion of lumotrace-type, loaded into a plain bash: what the
# last word of a command line being typed becomes. bash hands the function
# the line and replaces the end of its last word after the last word-break
# character (':' and '=' among them) with what is offered.
# Usage: check_completion.sh COMPLETION_FILE LUMOTRACE_TYPE
set -u
completion=$1
command=$2
failed=0

# completed LINE: the last word as each offer completes it, one a line.
completed() {
    bash --norc --noprofile -c '
        source "$1" || exit 99
        function=$(complete -p lumotrace-type | sed -n "s/.*-F \([^ ]*\) lumotrace-type$/\1/p")
        [ -n "$function" ] || exit 98
        COMP_LINE="lumotrace-type $3"
        COMP_POINT=${#COMP_LINE}
        last=${COMP_LINE##* }
        kept=$last
        for ((i = ${#last} - 1; i >= 0; i--)); do
            if [[ $COMP_WORDBREAKS == *"${last:i:1}"* ]]; then kept=${last:0:i+1}; break; fi
            kept=
        done
        "$function" "$2" "" ""
        for offer in "${COMPREPLY[@]}"; do printf "%s\n" "$kept$offer"; done
    ' bash "$completion" "$command" "$1"
}

# expect WORD LINE: WORD is among the completions of LINE's last word.
expect() {
    local words
    words=$(completed "$2")
    if grep -qxF -- "$1" <<<"$words"; then
        echo "ok: '$2' completes to '$1'"
    else
        echo "FAIL: '$2' does not complete to '$1' but to: $(tr '\n' ' ' <<<"$words")"
        failed=1
    fi
}

# expect_not WORD LINE: WORD is not.
expect_not() {
    if grep -qxF -- "$1" <<<"$(completed "$2")"; then
        echo "FAIL: '$2' completes to '$1'"
        failed=1
    else
        echo "ok: '$2' does not complete to '$1'"
    fi
}

expect de '--layout d'
expect --layout=de '--layout=d'
expect de '-n -l d'
expect de '-nl d'
expect_not us '--layout d'
expect nodeadkeys '-l de --variant nodead'
expect --variant=nodeadkeys '--layout=de --variant=no'
expect nodeadkeys '-lde --variant no'
expect_not nodeadkeys '--variant nodead'
expect ctrl:nocaps '--options ctrl:noc'
expect --options=compose:ralt,ctrl:nocaps '--options=compose:ralt,ctrl:noc'
expect ctrl+alt+ '--key ctrl+al'
expect altgr+ '-k alt'
expect --layout '--lay'
expect --verbose '-n --verb'
expect --file '--fi'
expect variants '--list v'
expect auto '-d a'
exit "$failed"
