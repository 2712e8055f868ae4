# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2154 # member, payload and service are check.sh's
# What a member of lumotrace can make the machine do through the kernel's
# keyboard handlers, sourced by check.sh (its ok, fail, expect, wait_for and
# type_as) and run only with the client's package:
#   sysrq_tame          (install) writes the settings that the README gives;
#                       they take effect at the next boot
#   sysrq_check_tamed   (again) with them, Alt+SysRq+B and eight
#                       Ctrl+Alt+Delete in a row leave the machine running
#   sysrq_reset         (again, after the end marker) without them, installs
#                       the packages again and types Alt+SysRq+B: the kernel
#                       resets the machine, which run.sh sees on the console

sysrq_setting=/etc/sysctl.d/90-lumotrace-sysrq.conf
cad_setting=/etc/systemd/system.conf.d/90-lumotrace-ctrl-alt-del.conf

# Debian builds its kernels with this default (CONFIG_MAGIC_SYSRQ_DEFAULT_ENABLE):
# reboot, sync, remount and the console's kill allowed.
debian_sysrq=438

sysrq_tame() {
    [ -x /usr/bin/lumotrace-type ] || return 0
    expect "untamed: kernel.sysrq is Debian's default, $debian_sysrq" "$debian_sysrq" \
        "$(cat /proc/sys/kernel/sysrq)"
    # Debian 13 has no /etc/sysctl.d of its own.
    if mkdir -p "${sysrq_setting%/*}" "${cad_setting%/*}" && echo 'kernel.sysrq = 0' >"$sysrq_setting" &&
        printf '[Manager]\nCtrlAltDelBurstAction=none\n' >"$cad_setting" &&
        systemctl mask --quiet ctrl-alt-del.target; then
        ok "the settings of the README's Security section are written"
    else
        fail "the settings of the README's Security section are written" "see the lines above"
    fi
}

# The kernel log's SysRq lines and the journal's Ctrl+Alt+Delete lines,
# counted.
sysrq_lines() { dmesg | grep -c 'sysrq: '; }
cad_lines() { journalctl -b -o cat _PID=1 | grep -c 'ctrl-alt-del.target'; }
more_cad_lines_than() { [ "$(cad_lines)" -gt "$1" ]; }

sysrq_check_tamed() {
    [ -x /usr/bin/lumotrace-type ] || return 0
    expect "tamed: kernel.sysrq is 0 from $sysrq_setting" 0 "$(cat /proc/sys/kernel/sysrq)"
    expect "tamed: ctrl-alt-del.target is masked" masked "$(systemctl is-enabled ctrl-alt-del.target 2>&1)"
    expect "tamed: systemd's burst action is none" none \
        "$(systemctl show --property=CtrlAltDelBurstAction --value)"

    local sysrq_before cad_before status=0 output
    sysrq_before=$(sysrq_lines)
    cad_before=$(cad_lines)
    # Eight in a row: systemd reboots at once at the eighth within 2 s,
    # masked target or not, unless the burst action is none. 100 ms apart,
    # so that the kernel's SIGINTs to systemd do not merge.
    # The layout given: the chords are the same on every layout, whatever
    # keyboard configuration the checks before left (or none, on armhf).
    local chords=(--layout us --delay 100 --key alt+Sys_Req+b) _
    for _ in 1 2 3 4 5 6 7 8; do chords+=(--key ctrl+alt+Delete); done
    output=$(type_as "$member" "${chords[@]}" 2>&1) || status=$?
    expect "tamed: a member types alt+Sys_Req+b and ctrl+alt+Delete eight times" "0 " "$status $output"
    # Whatever the chords started has a few seconds to show.
    sleep 5
    expect "tamed: the kernel took no SysRq action" 0 "$(($(sysrq_lines) - sysrq_before))"
    if wait_for more_cad_lines_than "$((cad_before + 7))"; then
        ok "tamed: systemd got all eight Ctrl+Alt+Delete and started nothing for them"
    else
        fail "tamed: systemd got all eight Ctrl+Alt+Delete and started nothing for them" \
            "$(($(cad_lines) - cad_before)) lines about ctrl-alt-del.target in the journal"
    fi
    local state
    state=$(systemctl is-system-running 2>&1)
    # Starting: this check is the boot's last job still running.
    case $state in
    starting | running | degraded) ok "tamed: the machine is still running ($state)" ;;
    *) fail "tamed: the machine is still running" "systemctl is-system-running: $state" ;;
    esac
    expect "tamed: no reboot or power-off is queued" "" \
        "$(systemctl list-jobs --no-legend 2>&1 | grep -E 'reboot|poweroff|halt|ctrl-alt-del')"
}

# The last thing the last boot does: run.sh then looks for the kernel's
# "sysrq: Resetting" on the console and no power-off.
sysrq_reset() {
    ls "$payload"/lumotrace-client_*.deb >/dev/null 2>&1 || return 0
    local output status=0
    rm -f "$sysrq_setting" "$cad_setting"
    systemctl unmask --quiet ctrl-alt-del.target
    echo "$debian_sysrq" >/proc/sys/kernel/sysrq
    output=$(timeout 300 env DEBIAN_FRONTEND=noninteractive dpkg -i "$payload"/lumotrace-*.deb 2>&1) || status=$?
    if [ "$status" -ne 0 ] || ! wait_for systemctl is-active --quiet "$service"; then
        echo "boot-checks reset not attempted: the packages did not install again: $(tail -n 3 <<<"$output")"
        return
    fi
    echo "boot-checks reset expected: kernel.sysrq is $(cat /proc/sys/kernel/sysrq), Debian's default;" \
        "a member types alt+Sys_Req+b"
    type_as "$member" --layout us --key alt+Sys_Req+b
    sleep 60
    echo "boot-checks reset did not come"
}
