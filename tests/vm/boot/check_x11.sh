# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# lumotrace-type on a real X server, sourced by check.sh in the install boot
# (its ok, fail, expect, wait_for, $payload, $socket and $member): Xorg as
# root with the dummy screen, hot-plugging every new keyboard through udev
# with libinput (Debian's 64-xorg-xkb.rules gives each the layout of
# /etc/default/keyboard), and x-reader (x_reader.cpp), an X client that
# reads through an input context with Compose and times each run.
#   - the system's layouts: us, de, fr, us(dvorak) in /etc/default/keyboard
#   - a keyboard with a keymap of its own: an InputClass for the product
#     "lumotrace-keyboard" with another layout than the system's
#   - first and last keys: x_runs runs of a 40-character text at the
#     defaults and at the old fixed 500 ms wait, and of 'ls -l'
#   - no display: run as a service runs a feeding program, the layout of
#     /etc/default/keyboard
#   - keys pressed right after XI2's enabled of the keyboard (x-reader's own
#     connection), on a keymap compiled before and on new ones
# Figures are "seen" lines; x_table=1 (BOOT_X_TABLE) adds the losses table.
# shellcheck disable=SC2154 # payload, socket and member are check.sh's

x_dir=/run/x11-check
x_runs=3
x_table=0
# shellcheck source=/dev/null
[ -f "$payload/x11-settings" ] && . "$payload/x11-settings"
x_pid=

# Today's client waits a fixed time and maps for --layout or us, and takes
# "auto" for a layout's name and "fixed:500" for no number (status 2); the
# one that follows the desktop takes both.
x_accepts() { /usr/bin/lumotrace-type --dry-run "$@" x >/dev/null 2>&1; [ $? != 2 ]; }
x_auto_layout=$(x_accepts --layout auto && echo yes || echo no)
x_live_wait=$(x_accepts --layout us --wait fixed:500 && echo yes || echo no)
# The old blind wait of 500 ms, in either spelling.
x_fixed() { if [ "$x_live_wait" = yes ]; then echo "fixed:$1"; else echo "$1"; fi; }

x_config() {
    cat <<'EOF'
Section "ServerFlags"
    Option "AutoAddDevices" "true"
    Option "AutoEnableDevices" "true"
    Option "AutoAddGPU" "false"
EndSection
Section "Device"
    Identifier "dummy card"
    Driver "dummy"
    VideoRam 16384
EndSection
Section "Screen"
    Identifier "dummy screen"
    Device "dummy card"
    DefaultDepth 24
EndSection
EOF
    printf '%s\n' "$@"
}

x_stop() {
    [ -n "$x_pid" ] || return 0
    kill "$x_pid" 2>/dev/null
    wait "$x_pid" 2>/dev/null
    x_pid=
}

# x_start [SECTION-LINE]...: Xorg on :0 with the dummy screen and these
# lines added to its configuration.
x_start() {
    x_stop
    x_config "$@" >"$x_dir/xorg.conf"
    Xorg :0 -config "$x_dir/xorg.conf" -logfile "$x_dir/Xorg.log" -noreset -nolisten tcp \
        </dev/null >"$x_dir/Xorg.out" 2>&1 &
    x_pid=$!
    wait_for env DISPLAY=:0 setxkbmap -query
}

# The system's keyboard configuration, as keyboard-configuration writes it.
x_system_layout() {
    printf 'XKBMODEL="pc105"\nXKBLAYOUT="%s"\nXKBVARIANT="%s"\nXKBOPTIONS=""\nBACKSPACE="guess"\n' \
        "$1" "${2:-}" >/etc/default/keyboard
}

# x_read WANTED COMMAND [ARGUMENT]...: x-reader's three lines in $x_output,
# its result ("exact", "start-lost N", ...) in $x_result and times in $x_times.
x_read() {
    x_output=$(DISPLAY=:0 LANG=en_US.UTF-8 "$payload/x-reader" "$@" 2>&1)
    x_result=$(sed -n 's/^result //p' <<<"$x_output")
    x_times=$(sed -n 's/^times //p' <<<"$x_output")
    [ -n "$x_result" ] || x_result="no result: $(tail -n 3 <<<"$x_output")"
}
# x_time NAME: one time of the last run, in ms, or "-".
x_time() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$x_times"; }

# x_type NAME WANTED ARGUMENT...: lumotrace-type as the member with DISPLAY.
x_type() {
    local name=$1 wanted=$2
    shift 2
    x_read run "$wanted" "$x_dir/as-member" "$@"
    if [ "$x_result" = exact ] && [ "$(x_time status)" = 0 ]; then
        ok "$name"
    else
        fail "$name" "$x_result; $x_output"
    fi
}

# Median, smallest and largest of numbers on standard input.
x_stats() {
    grep -v '^-*$' | sort -n | awk '{ v[NR] = $1 }
        END { if (NR == 0) { print "none"; exit }
              m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              printf "median %.0f ms (%.0f-%.0f, %d runs)\n", m, v[1], v[NR], NR }'
}

declare -A x_texts=(
    [us]='Hello, World! ~`{}|"<>? 1+1=2 @#$%^&*()_'
    [de]='Grüße, Jörg! @€{[]}\~ µ²³ é è ê â ô û'
    [fr]='ça coûte 12 € à l'"'"'été, où ? {[#|@]} \~ ê ë ï'
    [us:dvorak]='The quick brown fox; jumps <over> "13" dogs?'
)

# us:dvorak is shown as us(dvorak).
x_layout_name() { if [ "${1#*:}" = "$1" ]; then echo "$1"; else echo "${1%%:*}(${1#*:})"; fi; }

# The options that make today's client map for a layout: none where the
# client follows the desktop.
x_layout_args() {
    local layout=${1%%:*} variant=${1#*:}
    [ "$variant" != "$1" ] || variant=
    if [ "$x_auto_layout" = yes ]; then
        return
    fi
    printf '%s\n' --layout "$layout"
    [ -z "$variant" ] || printf '%s\n' --variant "$variant"
}

# Where the client only waits a fixed time, one long enough for a keymap
# the X server compiles for the first time, when the check is not about
# the wait.
x_wait_args() { [ "$x_live_wait" = yes ] || printf '%s\n' --wait 2000; }

check_x_layouts() {
    local system args
    for system in us de fr us:dvorak; do
        x_system_layout "${system%%:*}" "$([ "${system#*:}" = "$system" ] || echo "${system#*:}")"
        mapfile -t args < <(x_layout_args "$system"; x_wait_args)
        if [ "$x_auto_layout" = yes ]; then
            x_type "X: with no layout option, text arrives exactly on the system's $(x_layout_name "$system")" \
                "${x_texts[$system]}" -- "${x_texts[$system]}"
        else
            x_type "X: with ${args[*]}, text arrives exactly on the system's $(x_layout_name "$system")" \
                "${x_texts[$system]}" "${args[@]}" -- "${x_texts[$system]}"
        fi
    done
    [ "$x_auto_layout" = yes ] ||
        echo "skip X: no layout option (this lumotrace-type has no --layout auto)"

    # The configuration's empty variant is no variant to Xorg, which then
    # takes the one of its default names, those of the keyboard added last:
    # the keyboard after us(dvorak) is dvorak again, whatever us says.
    x_system_layout us
    mapfile -t args < <(x_wait_args)
    x_read run aoeu "$x_dir/as-member" --layout us "${args[@]}" asdf
    echo "seen X: the system's us after us(dvorak): asdf mapped for us arrives as $(sed -n 's/^text //p' <<<"$x_output") (aoeu: dvorak)"
    if [ "$x_auto_layout" = yes ]; then
        x_type "X: with no layout option, text follows the keyboard's keymap after us(dvorak), not the system's us" \
            "${x_texts[us:dvorak]}" -- "${x_texts[us:dvorak]}"
    fi
}

# A keyboard whose keymap the X server sets itself: fr for the product,
# de in the system's configuration.
check_x_own_keymap() {
    x_system_layout de
    x_start 'Section "InputClass"' '    Identifier "lumotrace keyboards"' \
        '    MatchProduct "lumotrace-keyboard"' '    Option "XkbLayout" "fr"' 'EndSection' ||
        { fail "X: Xorg starts with an InputClass for lumotrace-keyboard" "$(tail -n 5 "$x_dir/Xorg.log")"; return; }
    # Mapped for the system's de, q and a arrive swapped: the device is fr.
    local args
    mapfile -t args < <(x_wait_args)
    x_read run aq "$x_dir/as-member" --layout de "${args[@]}" qa
    expect "X: the InputClass gives the keyboard fr, not the system's de (qa on de arrives as aq)" \
        exact "$x_result"
    if [ "$x_auto_layout" = yes ]; then
        x_type "X: with no layout option, text follows the keyboard's own keymap (fr, system de)" \
            "${x_texts[fr]}" -- "${x_texts[fr]}"
    else
        echo "skip X: following the keyboard's own keymap (this lumotrace-type has no --layout auto)"
    fi
}

# The service's way: a clean environment, no DISPLAY, the member's uid and
# groups; the layout comes from /etc/default/keyboard. Xorg started with
# the system's de, so that its own keyboard has it, as on a machine
# configured so; a layout it compiles for the first time is a figure: that
# client knows only udev's readiness, not Xorg's.
check_x_no_display() {
    [ "$x_auto_layout" = yes ] ||
        { echo "skip X: no DISPLAY and /etc/default/keyboard (this lumotrace-type has no --layout auto)"; return; }
    x_system_layout de
    # The properties the rule gives the keyboards there are, as at a boot.
    udevadm trigger --subsystem-match=input --action=change
    udevadm settle
    x_start
    local i lost=''
    for ((i = 0; i < x_runs; i++)); do
        x_read run "${x_texts[de]}" "$x_dir/as-service" -- "${x_texts[de]}"
        [ "$x_result" = exact ] && [ "$(x_time status)" = 0 ] ||
            lost+=" $x_result (status $(x_time status)): $(sed -n 's/^text //p' <<<"$x_output");"
    done
    expect "X: with no DISPLAY, as the member in a clean environment, text arrives for /etc/default/keyboard's de ($x_runs runs)" \
        "" "$lost"
    x_system_layout it
    x_read run 'the quick brown fox, 42' "$x_dir/as-service" -- 'the quick brown fox, 42'
    echo "seen X: with no DISPLAY, the first keyboard of it (a keymap Xorg compiles anew): $x_result; udev $(x_time udev) ms, XI2 enabled $(x_time xi_enabled) ms, first key read $(x_time first) ms"
}

# x_series LABEL COUNT WANTED ARGUMENT...: COUNT runs; the results in
# x_lost[LABEL] ("" when none lost) and the times in x_seen[LABEL.NAME].
declare -A x_lost x_seen
x_series() {
    local label=$1 count=$2 wanted=$3 i name
    shift 3
    for ((i = 0; i < count; i++)); do
        x_read run "$wanted" "$x_dir/as-member" "$@" -- "$wanted"
        [ "$x_result" = exact ] && [ "$(x_time status)" = 0 ] ||
            x_lost[$label]+="${x_lost[$label]:+, }$x_result (status $(x_time status)): $(sed -n 's/^text //p' <<<"$x_output")"
        x_seen[$label.result]+="${x_result// /:} "
        for name in first last_server exit xi_enabled; do
            x_seen[$label.$name]+="$(x_time "$name") "
        done
    done
}
x_figure() { tr ' ' '\n' <<<"${x_seen[$1.$2]}" | x_stats; }

check_x_first_and_last_keys() {
    local forty='The quick brown fox jumps over 13 dogs.!' old
    old=$(x_fixed 500)
    x_system_layout us
    local i us
    mapfile -t us < <(x_layout_args us)
    # Interleaved, so that both settings see the same machine.
    for ((i = 0; i < x_runs; i++)); do
        x_series defaults 1 "$forty" "${us[@]}"
        x_series old 1 "$forty" "${us[@]}" --wait "$old"
        x_series "ls.defaults" 1 'ls -l' "${us[@]}"
        x_series "ls.old" 1 'ls -l' "${us[@]}" --wait "$old"
    done
    expect "X: at the defaults, $x_runs runs of a 40-character text: nothing lost" "" "${x_lost[defaults]:-}"
    expect "X: at --wait $old, $x_runs runs of a 40-character text: nothing lost" "" "${x_lost[old]:-}"
    expect "X: at the defaults, $x_runs runs of 'ls -l': nothing lost" "" "${x_lost[ls.defaults]:-}"
    local label
    for label in defaults old ls.defaults ls.old; do
        echo "seen X: $label: start to first key read $(x_figure "$label" first); to last key read by Xorg $(x_figure "$label" last_server); to exit $(x_figure "$label" exit)"
    done
}

# Keys pressed as soon as XI2 says the keyboard is enabled, without a
# settle: on a keymap the server has compiled before (us, again and again)
# and on layouts it has not (the first keyboard of each).
check_x_enabled_is_live() {
    local letters=thequickbrownfoxjumpsoverthelazydogabcd i layout lost='' fresh_lost=''
    x_system_layout us
    local -a known=() fresh=()
    for ((i = 0; i < x_runs; i++)); do
        x_read raw "$letters" "$socket" 0
        [ "$x_result" = exact ] || lost+=" $x_result: $(sed -n 's/^text //p' <<<"$x_output");"
        known+=("$x_times")
    done
    # Letters in the same places as us on each; compiled for the first time.
    local new_layouts=(it es pt se no dk 'fi' gb ie nl ee lt pl ro latam)
    for layout in "${new_layouts[@]:0:$((x_table == 1 ? 15 : 2))}"; do
        x_system_layout "$layout"
        x_read raw "$letters" "$socket" 0
        [ "$x_result" = exact ] || fresh_lost+=" $layout: $x_result: $(sed -n 's/^text //p' <<<"$x_output");"
        fresh+=("$x_times")
    done
    expect "X: keys pressed right after XI2's enabled all arrive, keymap compiled before ($x_runs runs)" "" "$lost"
    expect "X: keys pressed right after XI2's enabled all arrive, keymap compiled anew (${#fresh[@]} runs)" \
        "" "$fresh_lost"
    echo "seen X: udev to XI2 enabled: compiled before $(x_between udev xi_enabled "${known[@]}"); anew $(x_between udev xi_enabled "${fresh[@]}")"
    local name
    for name in kernel udev xi_added xi_enabled first_server; do
        echo "seen X: connect to $name: compiled before $(printf '%s\n' "${known[@]}" |
            sed -n "s/.*\\b$name=\\([^ ]*\\).*/\\1/p" | x_stats); anew $(printf '%s\n' "${fresh[@]}" |
            sed -n "s/.*\\b$name=\\([^ ]*\\).*/\\1/p" | x_stats)"
    done
}

# x_between FROM TO TIMES...: the statistics of TO - FROM over the runs.
x_between() {
    local from=$1 to=$2 times
    shift 2
    for times in "$@"; do
        x_times=$times
        [ "$(x_time "$from")" = - ] || [ "$(x_time "$to")" = - ] ||
            awk -v a="$(x_time "$from")" -v b="$(x_time "$to")" 'BEGIN { print b - a }'
    done | x_stats
}

# x_losses LABEL: in how many runs the first keys and the last keys were
# lost, with the characters lost in all.
x_losses() {
    tr ' ' '\n' <<<"${x_seen[$1.result]}" | awk -F: '
        $1 == "start-lost" { first++; first_chars += $2 }
        $1 == "end-lost" { last++; last_chars += $2 }
        $1 == "wrong" || $1 == "no" { wrong++ }
        $1 != "" { runs++ }
        END { printf "first keys lost in %d of %d runs (%d characters), last keys in %d (%d characters), other faults %d\n",
              first, runs, first_chars, last, last_chars, wrong }'
}

# By hand (x_table=1): what each setting loses, first keys and last keys.
x_losses_table() {
    local forty='The quick brown fox jumps over 13 dogs.!' setting label
    x_system_layout us
    echo "seen X: losses over $x_runs runs of a 40-character text:"
    for setting in "--wait $(x_fixed 0)" "--wait $(x_fixed 25)" "--wait $(x_fixed 50)" "--wait $(x_fixed 100)" \
        "--wait $(x_fixed 150)" "--wait $(x_fixed 200)" "--wait $(x_fixed 500)" "--linger 0" "(defaults)"; do
        label="table $setting"
        # shellcheck disable=SC2046
        x_series "$label" "$x_runs" "$forty" $(x_layout_args us) $([ "$setting" = "(defaults)" ] || echo "$setting")
        echo "seen X:   $setting: $(x_losses "$label"); first key read $(x_figure "$label" first)"
    done
}

check_x11() {
    mkdir -p "$x_dir"
    printf '#!/bin/sh\nexec setpriv --reuid=%s --regid=%s --init-groups /usr/bin/lumotrace-type "$@"\n' \
        "$member" "$member" >"$x_dir/as-member"
    printf '#!/bin/sh\nexec env -i PATH=/usr/bin:/bin setpriv --reuid=%s --regid=%s --init-groups /usr/bin/lumotrace-type "$@"\n' \
        "$member" "$member" >"$x_dir/as-service"
    chmod 0755 "$x_dir/as-member" "$x_dir/as-service"
    echo "X: lumotrace-type --layout auto: $x_auto_layout; --wait fixed: $x_live_wait"

    local keyboard
    keyboard=$(cat /etc/default/keyboard)
    x_system_layout us
    if x_start; then
        ok "X: Xorg runs on the dummy screen"
        echo "seen X: Xorg's own keyboards: $(sed -n 's/.*Adding input device \(.*\) (.*/\1/p' "$x_dir/Xorg.log" | sort -u | paste -sd,)"
        check_x_layouts
        # Xorg's default names as they were at its start; us compiled.
        x_system_layout us
        x_start
        check_x_first_and_last_keys
        check_x_enabled_is_live
        [ "$x_table" != 1 ] || x_losses_table
        check_x_no_display
        check_x_own_keymap
    else
        fail "X: Xorg runs on the dummy screen" "$(tail -n 10 "$x_dir/Xorg.log" "$x_dir/Xorg.out" 2>&1)"
    fi
    x_stop
    printf '%s\n' "$keyboard" >/etc/default/keyboard
}
