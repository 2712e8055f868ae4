#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the server with the systemd unit's credentials and checks that its
sandbox settings leave it working.

    check_service_sandbox.py UNIT SERVER FAKE_LIBRARY PYTHON SEND_KEYS [EMULATOR]

Without a running systemd the unit cannot be started here, so its settings
are applied or checked one by one:

- User=, Group=, SupplementaryGroups= (as numeric ids), UMask=,
  NoNewPrivileges= and the empty CapabilityBoundingSet= are applied with
  setpriv; the socket file must then have mode 0660, owned by that user.
- SystemCallFilter=, RestrictAddressFamilies=, MemoryDenyWriteExecute=,
  ProtectSystem=strict, ProtectHome=, ProcSubset=pid, DevicePolicy= and
  DeviceAllow= are checked against a system call trace (strace) of the
  server typing through the fake platform layer, and of the server looking
  up the real uinput device through libudev.

For a cross build, EMULATOR is qemu-user, whose -strace log of the target's
own system calls takes the place of strace.

The service's user runs copies of SERVER and FAKE_LIBRARY in a scratch
directory of its own: the checkout may lie where that user cannot enter (a
clone in /root, mode 0700).

Needs root (for setpriv) and strace; exits 77 (skipped) without them.
"""
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

SERVICE_UID = 61234
SERVICE_GID = 61234
UINPUT_GID = 61235
HANG_GUARD = int(os.environ.get("LUMOTRACE_TEST_HANG_GUARD", "60"))

# What DevicePolicy=closed always allows, besides DeviceAllow=.
PSEUDO_DEVICES = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom",
                  "/dev/tty", "/dev/ptmx"}

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def read_service_section(path):
    """The [Service] settings, each name with the list of its values."""
    settings = {}
    section = None
    with open(path) as unit:
        for line in unit:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]":
                name, _, value = line.partition("=")
                settings.setdefault(name, []).append(value)
    return settings


def last(settings, name):
    values = settings.get(name)
    if not values:
        raise SystemExit("the unit sets no %s=" % name)
    return values[-1]


def syscall_groups():
    """systemd's syscall groups, as printed by systemd-analyze."""
    output = subprocess.run(["systemd-analyze", "syscall-filter"], check=True,
                            capture_output=True, text=True).stdout
    groups = {}
    current = None
    for line in output.splitlines():
        if not line.strip() or line.strip().startswith("#"):
            continue
        if not line.startswith(" "):
            current = groups.setdefault(line.strip(), [])
        else:
            current.append(line.strip())
    return groups


def expand(item, groups):
    if not item.startswith("@"):
        return {item}
    names = set()
    for member in groups[item]:
        names |= expand(member, groups)
    return names


def allowed_syscalls(filters, groups):
    """The calls that the SystemCallFilter= lines let through: the first
    allow-list, with every later line adding to it or (~) taking away."""
    allowed = None
    for value in filters:
        deny = value.startswith("~")
        names = set()
        for item in value.lstrip("~").split():
            names |= expand(item, groups)
        if allowed is None:
            if deny:
                raise SystemExit("the syscall check expects an allow-list first")
            allowed = names
        elif deny:
            allowed -= names
        else:
            allowed |= names
    return allowed


CALL = re.compile(r"^(\d+)\s+([a-z0-9_]+)\((.*)")
# qemu-user names no call that it does not know; the ARM EABI numbers of
# those that the C library makes.
UNKNOWN = re.compile(r"^(\d+)\s+Unknown syscall (\d+)")
ARM_UNKNOWN_NAMES = {398: "rseq"}


def trace_calls(path):
    """(name, arguments and result) of every call in an strace -f log."""
    calls = []
    with open(path) as trace:
        for line in trace:
            match = CALL.match(line)
            if match:
                calls.append((match.group(2), match.group(3)))
                continue
            match = UNKNOWN.match(line)
            if match:
                number = int(match.group(2))
                calls.append((ARM_UNKNOWN_NAMES.get(number, "unknown system call %d" % number), ""))
    return calls


def first_string(args):
    match = re.search(r'"((?:[^"\\]|\\.)*)"', args)
    return match.group(1) if match else None


def check_trace(name, path, settings, allowed, runtime_dir, emulated):
    calls = trace_calls(path)
    # strace shows the server's own execve, qemu-user's log begins after it.
    if not calls or (calls[0][0] == "execve") == emulated:
        fail("%s: the trace does not start with the server" % name)
        return
    families = set(last(settings, "RestrictAddressFamilies").split())
    device_allow = {value.split()[0] for value in settings.get("DeviceAllow", [])}
    for call, args in calls:
        if call not in allowed:
            fail("%s: SystemCallFilter= refuses %s(%s" % (name, call, args))
        if call == "execve" and (emulated or (call, args) != calls[0]):
            fail("%s: the server runs another program: %s" % (name, args))
        if call == "socket":
            family = args.split(",")[0].replace("PF_", "AF_")
            if family not in families:
                fail("%s: RestrictAddressFamilies= refuses socket(%s" % (name, args))
        if call in ("mmap", "mprotect", "pkey_mprotect") and last(settings, "MemoryDenyWriteExecute") == "yes":
            if "PROT_WRITE" in args and "PROT_EXEC" in args:
                fail("%s: MemoryDenyWriteExecute= refuses %s(%s" % (name, call, args))
        if call in ("open", "openat", "creat", "unlink", "unlinkat", "mkdir", "mkdirat",
                    "rename", "renameat", "renameat2", "bind", "newfstatat", "stat",
                    "access", "faccessat", "faccessat2", "readlink", "readlinkat"):
            target = first_string(args)
            if call == "bind":
                target = re.search(r'sun_path="([^"]*)"', args)
                target = target.group(1) if target else None
            if not target:
                continue
            writes = call in ("creat", "unlink", "unlinkat", "mkdir", "mkdirat", "rename",
                              "renameat", "renameat2", "bind") or \
                re.search(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", args) is not None
            check_path(name, call, target, writes, runtime_dir, device_allow)


def check_path(name, call, path, writes, runtime_dir, device_allow):
    inside = lambda root: path == root or path.startswith(root.rstrip("/") + "/")
    if inside("/home") or inside("/root") or inside("/run/user"):
        fail("%s: ProtectHome= hides %s (%s)" % (name, path, call))
    if inside("/proc") and not re.match(r"^/proc/(self|thread-self|\d+)(/|$)", path):
        fail("%s: ProcSubset=pid hides %s (%s)" % (name, path, call))
    if inside("/dev") and call in ("open", "openat") and path not in PSEUDO_DEVICES | device_allow:
        fail("%s: DevicePolicy=closed refuses %s" % (name, path))
    if writes:
        if inside("/sys") or inside("/proc/sys"):
            fail("%s: ProtectKernelTunables= refuses writing %s" % (name, path))
        elif inside("/dev") and path in PSEUDO_DEVICES | device_allow:
            pass
        elif not inside(runtime_dir):
            fail("%s: ProtectSystem=strict refuses %s on %s" % (name, call, path))


def enterable_by_anyone(path):
    """Whether every directory from / down to path lets others through."""
    path = os.path.realpath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


def copy_for_service_user(paths, directory):
    """Copies of the files, readable and runnable by anyone, in directory."""
    os.mkdir(directory, 0o755)
    os.chmod(directory, 0o755)
    copies = []
    for path in paths:
        copy = os.path.join(directory, os.path.basename(path))
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o755)
        copies.append(copy)
    return copies


def wait_for(condition, what):
    deadline = time.monotonic() + HANG_GUARD
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit("hang guard: " + what)
        time.sleep(0.005)


class sandboxed_server:
    """The server under strace, with the unit's credentials and umask."""

    def __init__(self, settings, server, socket_path, trace_path, extra_env, emulator):
        umask = int(last(settings, "UMask"), 8)
        command = ["setpriv", "--reuid=%d" % SERVICE_UID, "--regid=%d" % SERVICE_GID,
                   "--groups=%d" % UINPUT_GID]
        if last(settings, "NoNewPrivileges") == "yes":
            command.append("--no-new-privs")
        if last(settings, "CapabilityBoundingSet") == "":
            command += ["--bounding-set=-all", "--inh-caps=-all", "--ambient-caps=-all"]
        if emulator:
            command += [emulator, "-D", trace_path, "-strace"]
        else:
            command += ["strace", "-f", "-qq", "-o", trace_path]
        self.emulated = bool(emulator)
        for name, value in extra_env.items():
            command += ["-E", "%s=%s" % (name, value)]
        command += [server, socket_path]
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.errors, preexec_fn=lambda: os.umask(umask))

    def tracee(self):
        """The server's pid: the child of strace, or the emulator itself."""
        if self.emulated:
            return self.process.pid
        path = "/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)
        wait_for(lambda: open(path).read().split(), "strace started no server")
        return int(open(path).read().split()[0])

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.tracee(), 15)
        self.process.wait(HANG_GUARD)
        self.errors.seek(0)
        return self.process.returncode, self.errors.read().decode(errors="replace")


def connect_when_listening(path):
    deadline = time.monotonic() + HANG_GUARD
    while True:
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            connection.connect(path)
            return connection
        except (FileNotFoundError, ConnectionRefusedError):
            connection.close()
            if time.monotonic() > deadline:
                raise SystemExit("hang guard: the server does not listen")
            time.sleep(0.005)


def main(argv):
    if len(argv) not in (6, 7):
        raise SystemExit(__doc__)
    unit, server, fake_library, python, send_keys = argv[1:6]
    emulator = argv[6] if len(argv) == 7 else ""
    if os.geteuid() != 0 or not (emulator or shutil.which("strace")) or not shutil.which("setpriv"):
        print("SKIP: needs root, strace (or the emulator) and setpriv")
        return 77

    settings = read_service_section(unit)
    allowed = allowed_syscalls(settings.get("SystemCallFilter", []), syscall_groups())
    socket_name = os.path.basename(last(settings, "ExecStart").split()[1])
    runtime_mode = int(last(settings, "RuntimeDirectoryMode"), 8)

    scratch = tempfile.mkdtemp(prefix="lumotrace-sandbox-")
    try:
        os.chmod(scratch, 0o755)
        if not enterable_by_anyone(scratch):
            print("SKIP: the service's user cannot enter the scratch directory %s (set TMPDIR to a "
                  "directory that others may enter, such as /tmp)" % scratch)
            return 77
        server, fake_library = copy_for_service_user([server, fake_library], os.path.join(scratch, "bin"))
        # The runtime directory as systemd makes it for the service.
        runtime_dir = os.path.join(scratch, "run")
        os.mkdir(runtime_dir)
        os.chown(runtime_dir, SERVICE_UID, SERVICE_GID)
        os.chmod(runtime_dir, runtime_mode)
        socket_path = os.path.join(runtime_dir, socket_name)

        # Typing through the fake platform layer.
        trace = os.path.join(runtime_dir, "typing.trace")
        typing = sandboxed_server(settings, server, socket_path, trace, {"LD_PRELOAD": fake_library},
                                  emulator)
        connect_when_listening(socket_path).close()
        mode = os.stat(socket_path)
        if stat.S_IMODE(mode.st_mode) != 0o660:
            fail("the socket file has mode %o, not 660" % stat.S_IMODE(mode.st_mode))
        if (mode.st_uid, mode.st_gid) != (SERVICE_UID, SERVICE_GID):
            fail("the socket file belongs to %d:%d" % (mode.st_uid, mode.st_gid))
        client = subprocess.run([python, send_keys, socket_path, "42,35", "23", "42,2"],
                                capture_output=True, text=True, timeout=HANG_GUARD)
        if client.returncode != 0:
            fail("typing in the sandbox failed: " + client.stderr)
        status, errors = typing.stop()
        if status != 128 + 15 and status != -15:
            fail("the typing server ended with %s: %s" % (status, errors))
        check_trace("typing", trace, settings, allowed, runtime_dir, bool(emulator))

        # The real libudev lookup, which reads /sys. This machine may have
        # no uinput at all, or one that the test user may not open.
        trace = os.path.join(runtime_dir, "lookup.trace")
        lookup = sandboxed_server(settings, server, socket_path, trace, {}, emulator)
        connection = connect_when_listening(socket_path)
        lookup.process.wait(HANG_GUARD)
        connection.close()
        status, errors = lookup.stop()
        expected = ("Exception: no uinput device found\n",
                    "Exception: open /dev/uinput: Permission denied\n")
        if status != 1 or errors not in expected:
            fail("the lookup server ended with %s: %r" % (status, errors))
        check_trace("lookup", trace, settings, allowed, runtime_dir, bool(emulator))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    if failures:
        return 1
    print("ok: the server works under the unit's credentials, umask and sandbox")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
