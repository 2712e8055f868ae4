#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The raw protocol of lumotrace_server, with Python's standard library only.

    send_keys.py SOCKET CODES...

Each CODES is one key message: Linux key codes joined by commas, pressed in
that order and released. On a US layout

    send_keys.py /run/lumotrace/lumotrace.socket 42,35 23 42,2

types "Hi!" (Shift+H, I, Shift+1). For text on any layout, use lumotrace-type,
or the messages that `lumotrace-type --dry-run TEXT` prints.
"""
import collections
import json
import socket
import sys
import time

WAIT_AFTER_CONNECT = 0.5  # the desktop opens the new keyboard first
LINGER = 0.1              # ... and reads the last keys before it goes
PACING_WINDOW = 0.048     # three frames: a reader that reads once a frame may miss two
READER_BUFFER = 63        # holds this many events between two reads


def main(argv):
    try:
        socket_path = argv[1]
        messages = [[int(code) for code in arg.split(",")] for arg in argv[2:]]
    except (IndexError, ValueError):
        print("Usage: send_keys.py SOCKET CODES...", file=sys.stderr)
        return 2
    recent = collections.deque()  # (echo time, events) of the last window
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as connection:
            connection.connect(socket_path)
            time.sleep(WAIT_AFTER_CONNECT)
            for codes in messages:
                # A message is two events per code and two reports; it goes
                # once those of the last window and its own fit the buffer.
                events = 2 * len(codes) + 2
                while recent and sum(e for _, e in recent) + events > READER_BUFFER:
                    echoed, _ = recent.popleft()
                    time.sleep(max(0.0, echoed + PACING_WINDOW - time.monotonic()))
                datagram = json.dumps({"keycodes": codes}, separators=(",", ":")).encode()
                connection.send(datagram)
                # The echo says that the keys are down and up again.
                if connection.recv(16385) != datagram:
                    raise RuntimeError("wrong echo, or the server closed the connection")
                recent.append((time.monotonic(), events))
            time.sleep(LINGER)
    except (OSError, RuntimeError) as error:
        print("send_keys.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
