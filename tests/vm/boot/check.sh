#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs as root inside the booted system (lumotrace-boot-check.service), from
# the second disk, which also holds the package and the probe. The kernel
# command line's lumotrace.boot_phase says which boot this is:
#   install  apt installs the package; the service, its user, capabilities,
#            socket, /dev/uinput, a member types, an outsider is refused,
#            the journal, a restart after SIGKILL; with the client's package
#            on the disk too, lumotrace-type types for a member and is
#            refused for an outsider; where the image has an X server,
#            lumotrace-type types into it (check_x11.sh)
#   again    the next boot of the same disk: the service came up by itself
#            and serves; then apt remove and apt purge
# With the client's package, check_sysrq.sh adds the keyboard's reach: the
# settings that tame it (install), their effect (again), and last, without
# them, the reset that Alt+SysRq+B makes.
# One line per check ("ok NAME" or "FAIL NAME: why") between the markers.
set -u
payload=$(dirname "$0")
phase=$(sed -n 's/.*lumotrace\.boot_phase=\([a-z]*\).*/\1/p' /proc/cmdline)
service=lumotrace.service
socket=/run/lumotrace/lumotrace.socket
member=typist
outsider=stranger

# shellcheck source=tests/vm/boot/check_sysrq.sh
source "$payload/check_sysrq.sh"

passed=0
failed=0
ok() { echo "ok $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
# expect NAME WANTED ACTUAL
expect() {
    if [ "$2" = "$3" ]; then ok "$1"; else fail "$1" "wanted \"$2\", got \"$3\""; fi
}
# Polls a command for up to a minute: the machine is emulated and shared.
wait_for() {
    local tries=0
    until "$@" >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -lt 600 ] || return 1
        sleep 0.1
    done
}
main_pid() { systemctl show --property=MainPID --value "$service"; }
new_main_pid() { local pid; pid=$(main_pid); [ "$pid" != 0 ] && [ "$pid" != "$1" ]; }
# The probe under a user's own uid, gid and groups.
probe_as() {
    local user=$1
    shift
    setpriv --reuid="$user" --regid="$user" --init-groups "$payload/probe" "$@"
}

check_running() {
    local when=$1 pid
    if wait_for systemctl is-active --quiet "$service"; then
        ok "$when: the service is active"
    else
        fail "$when: the service is active" "$(systemctl status "$service" 2>&1 | tail -n 5)"
        return
    fi
    pid=$(main_pid)
    expect "$when: the server runs as lumotrace" "lumotrace lumotrace" "$(stat -c '%U %G' "/proc/$pid")"
    expect "$when: its groups are lumotrace and lumotrace-uinput" \
        "$(getent group lumotrace lumotrace-uinput | cut -d: -f3 | sort -n | xargs)" \
        "$(sed -n 's/^Groups:[[:space:]]*//p' "/proc/$pid/status" | xargs -n 1 | sort -n | xargs)"
    local caps
    caps=$(grep '^Cap' "/proc/$pid/status" | awk '$2 != "0000000000000000"' | xargs)
    expect "$when: it has no capabilities" "" "$caps"
    expect "$when: the socket is lumotrace's, mode 0660" "lumotrace lumotrace 660 socket" \
        "$(stat -c '%U %G %a %F' "$socket")"
    expect "$when: its directory is mode 0750" "lumotrace lumotrace 750" "$(stat -c '%U %G %a' "${socket%/*}")"
    expect "$when: udev gave /dev/uinput to lumotrace-uinput, mode 0660" "root lumotrace-uinput 660" \
        "$(stat -c '%U %G %a' /dev/uinput)"
}

check_typing() {
    local when=$1 output status=0
    output=$(probe_as "$member" type "$socket" 2>&1) || status=$?
    if [ "$status" -eq 0 ]; then
        ok "$when: a member of lumotrace types Shift+A and reads it from evdev"
    else
        fail "$when: a member of lumotrace types Shift+A and reads it from evdev" "status $status: $output"
    fi
}

# lumotrace-type as the given user, on the service's socket by default.
type_as() {
    local user=$1
    shift
    setpriv --reuid="$user" --regid="$user" --init-groups /usr/bin/lumotrace-type "$@"
}

check_client() {
    [ -x /usr/bin/lumotrace-type ] || return 0
    # The probe reads the keyboard as root; the command runs as the member.
    local command=/tmp/lumotrace-type-as-member output status=0
    printf '#!/bin/sh\nexec setpriv --reuid=%s --regid=%s --init-groups /usr/bin/lumotrace-type "$@"\n' \
        "$member" "$member" >"$command"
    chmod 0755 "$command"
    expect "lumotrace-type types Grüße on de for a member of lumotrace" "pressed 42 34 19 26 12 18; status 0" \
        "$("$payload/probe" type-text "$socket" "$command" de 'Grüße')"
    output=$(type_as "$outsider" x 2>&1) || status=$?
    expect "lumotrace-type is refused for a user outside lumotrace, with the group to join" \
        "1 lumotrace-type: cannot connect to $socket: Permission denied
lumotrace-type: hint: only members of the group lumotrace may use it: join it (sudo usermod -a -G lumotrace $outsider), then log in again" \
        "$status $output"
}

phase_install() {
    local deb debs=() output status=0
    for deb in "$payload"/lumotrace-*.deb; do
        cp "$deb" /tmp/
        debs+=("/tmp/${deb##*/}")
    done
    output=$(timeout 300 env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y "${debs[@]}" 2>&1) || status=$?
    if [ "$status" -ne 0 ]; then
        fail "apt-get install ${debs[*]##*/}" "status $status: $(tail -n 5 <<<"$output")"
        return
    fi
    ok "apt-get install ${debs[*]##*/} (offline)"
    expect "the service is enabled" enabled "$(systemctl is-enabled "$service" 2>&1)"
    check_running "installed"

    # The test users: one in the socket's group (and input, to read evdev),
    # one in neither.
    useradd --no-create-home --groups lumotrace,input "$member"
    useradd --no-create-home "$outsider"
    check_typing "installed"
    output=$(probe_as "$outsider" connect "$socket" 2>&1) || true
    expect "a user outside lumotrace gets EACCES" EACCES "$output"

    # Standard output's node line comes out with the next line on standard
    # error, the end of the probe's connection.
    local journal_wanted=$'/dev/uinput\nBroken pipe' journal
    wait_for bash -c "[ \"\$(journalctl _SYSTEMD_UNIT=$service -o cat | wc -l)\" -ge 2 ]" || true
    journal=$(journalctl _SYSTEMD_UNIT="$service" -o cat)
    expect "the journal has the server's lines" "$journal_wanted" "$journal"
    check_client
    if [ -x "$payload/x-reader" ]; then
        # shellcheck source=tests/vm/boot/check_x11.sh
        source "$payload/check_x11.sh"
        check_x11
    fi
    sysrq_tame

    local pid
    pid=$(main_pid)
    kill -KILL "$pid"
    if wait_for new_main_pid "$pid" && wait_for systemctl is-active --quiet "$service"; then
        ok "systemd restarts the server after SIGKILL"
    else
        fail "systemd restarts the server after SIGKILL" "$(systemctl status "$service" 2>&1 | tail -n 5)"
    fi
    expect "one restart counted" 1 "$(systemctl show --property=NRestarts --value "$service")"
    check_running "restarted"
    check_typing "restarted"
}

phase_again() {
    check_running "next boot"
    expect "the next boot: no restart so far" 0 "$(systemctl show --property=NRestarts --value "$service")"
    check_typing "next boot"
    sysrq_check_tamed

    local output status=0
    output=$(timeout 300 env DEBIAN_FRONTEND=noninteractive apt-get remove -y lumotrace-server 2>&1) ||
        status=$?
    expect "apt-get remove lumotrace-server" 0 "$status"
    [ "$status" -eq 0 ] || echo "  $(tail -n 5 <<<"$output")"
    expect "removed: the service is stopped" inactive "$(systemctl is-active "$service" 2>&1)"
    expect "removed: no server process" "" "$(grep -lx lumotrace_server /proc/[0-9]*/comm 2>/dev/null)"
    expect "removed: the socket's directory is gone" absent "$([ -e "${socket%/*}" ] && echo present || echo absent)"
    local file left=
    for file in /usr/bin/lumotrace_server /usr/lib/systemd/system/lumotrace.service \
        /usr/lib/udev/rules.d/60-lumotrace-uinput.rules /usr/lib/sysusers.d/lumotrace.conf \
        /usr/lib/modules-load.d/lumotrace-uinput.conf; do
        [ -e "$file" ] && left+=" $file"
    done
    expect "removed: the package's files are gone" "" "$left"
    # Until a reinstall lifts it, as the postrm intends.
    expect "removed: the unit is masked" masked "$(systemctl is-enabled "$service" 2>&1)"

    status=0
    output=$(timeout 300 env DEBIAN_FRONTEND=noninteractive apt-get purge -y lumotrace-server 2>&1) ||
        status=$?
    expect "apt-get purge lumotrace-server" 0 "$status"
    [ "$status" -eq 0 ] || echo "  $(tail -n 5 <<<"$output")"
    expect "purged: dpkg knows no lumotrace-server" "" \
        "$(dpkg-query -W -f='${db:Status-Abbrev}' lumotrace-server 2>/dev/null | grep -v '^un')"
    expect "purged: no unit state left under /etc and /var/lib" "" \
        "$(find /etc/systemd /var/lib/systemd -name 'lumotrace.service*' 2>/dev/null | xargs)"
    expect "purged: systemd knows no lumotrace.service" "" \
        "$(systemctl list-unit-files --no-legend "$service" 2>/dev/null)"
    # The postrm keeps the user and groups: files may still be theirs.
    local name missing=
    for name in passwd:lumotrace group:lumotrace group:lumotrace-uinput; do
        getent "${name%%:*}" "${name#*:}" >/dev/null || missing+=" $name"
    done
    expect "purged: the user and groups stay" "" "$missing"

    if [ -x /usr/bin/lumotrace-type ]; then
        status=0
        timeout 300 env DEBIAN_FRONTEND=noninteractive apt-get purge -y lumotrace-client >/dev/null 2>&1 ||
            status=$?
        expect "apt-get purge lumotrace-client" 0 "$status"
        expect "purged: no lumotrace-type left" absent \
            "$([ -e /usr/bin/lumotrace-type ] && echo present || echo absent)"
    fi
}

echo "boot-checks begin $phase $(uname -m) $(uname -r)"
case $phase in
install) phase_install ;;
again) phase_again ;;
*) fail "phase" "no lumotrace.boot_phase=install|again on the kernel command line" ;;
esac
echo "boot-checks end $phase: $passed passed, $failed failed"
[ "$phase" != again ] || [ "$failed" -ne 0 ] || sysrq_reset
[ "$failed" -eq 0 ]
