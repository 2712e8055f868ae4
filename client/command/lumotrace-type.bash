# SPDX-License-Identifier: MIT
# bash completion for lumotrace-type: its options, the XKB layouts,
# variants and options that the command reads from the rules' registry, the
# modifiers of a chord, and files.

# The end of the word after its last word-break character (':' and '='
# among them): the part that bash replaces with what is offered.
_lumotrace_type_replaced()
{
    local word=$1 i
    for ((i = ${#word} - 1; i >= 0; i--)); do
        if [[ $COMP_WORDBREAKS == *"${word:i:1}"* ]]; then
            printf '%s' "${word:i+1}"
            return
        fi
    done
    printf '%s' "$word"
}

_lumotrace_type()
{
    local command=${1:-lumotrace-type}
    # The line as typed, split at blanks only: ctrl:nocaps and --layout=de
    # stay whole.
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words
    read -r -a words <<<"$line"
    [[ $line == *[[:blank:]] || ${#words[@]} -eq 0 ]] && words+=("")
    local cur=${words[${#words[@]} - 1]} option=
    if [[ ${#words[@]} -ge 2 ]]; then
        option=${words[${#words[@]} - 2]}
    fi
    if [[ $cur == --*=* ]]; then
        option=${cur%%=*}
        cur=${cur#*=}
    elif [[ $option == -[!-]?* ]]; then
        # A bundle such as -nl takes its value from its last letter.
        option=-${option: -1}
    elif [[ $option != -* ]]; then
        option=
    fi

    # The --layout given so far, for its variants.
    local layout= i
    for ((i = 1; i < ${#words[@]} - 1; i++)); do
        case ${words[i]} in
        -l | --layout) layout=${words[i + 1]} ;;
        --layout=*) layout=${words[i]#--layout=} ;;
        -l?*) layout=${words[i]#-l} ;;
        esac
    done

    local names= prefix= suffix=
    case $option in
    -l | --layout)
        names=$("$command" --list layouts 2>/dev/null)
        ;;
    --variant)
        names=$("$command" ${layout:+--layout "$layout"} --list variants 2>/dev/null)
        ;;
    --options)
        # A comma-separated list: complete its last name.
        [[ $cur == *,* ]] && prefix=${cur%,*},
        names=$("$command" --list options 2>/dev/null)
        ;;
    -k | --key)
        # Modifiers joined by '+'; the key itself is any name of the layout.
        [[ $cur == *+* ]] && prefix=${cur%+*}+
        suffix=+
        names=$("$command" --list modifiers 2>/dev/null)
        compopt -o nospace 2>/dev/null
        ;;
    -f | --file | -s | --socket)
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        compopt -o filenames 2>/dev/null
        return
        ;;
    -d | --delay)
        names=auto
        ;;
    --list)
        names='layouts variants options modifiers'
        ;;
    --wait | --linger)
        return
        ;;
    *)
        [[ $cur == -* ]] || return
        names=$("$command" --help 2>/dev/null | grep -o -- '--[a-z][a-z-]*' | sort -u)
        ;;
    esac
    mapfile -t COMPREPLY < <(compgen -P "$prefix" -S "$suffix" -W "$names" -- "${cur#"$prefix"}")

    # bash replaces only what follows the last word break of the word.
    local replaced typed
    replaced=$(_lumotrace_type_replaced "${words[${#words[@]} - 1]}")
    typed=${cur%"$replaced"}
    for i in "${!COMPREPLY[@]}"; do
        COMPREPLY[i]=${COMPREPLY[i]#"$typed"}
    done
}

complete -F _lumotrace_type lumotrace-type
