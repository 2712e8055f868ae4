#!/usr/bin/env python3
"""Example client of lumotrace_server: types a text on a US keyboard layout.

    type_text.py [--delay MS] SOCKET TEXT

The same as type_text.cpp, with the standard library only. It connects to
the server's socket, which gives the connection a virtual keyboard of its
own, waits MS milliseconds (default 500) so that the desktop can pick up the
brand-new device, then sends one key message per character, e.g.
{"keycodes":[42,35]} (left Shift, H) for "H", and waits for each echo.
"""
import json
import socket
import sys
import time

KEY_LEFT_SHIFT = 42

# Runs of neighbouring keys: first Linux key code, the characters the keys
# type alone, and with Shift.
US_ROWS = [
    (2, "1234567890-=", "!@#$%^&*()_+"),
    (16, "qwertyuiop[]", "QWERTYUIOP{}"),
    (30, "asdfghjkl;'`", 'ASDFGHJKL:"~'),
    (43, "\\zxcvbnm,./", "|ZXCVBNM<>?"),
    (15, "\t", ""),
    (28, "\n", ""),
    (57, " ", ""),
]


def us_key_codes(char):
    """The key codes that type char, Shift first where needed."""
    for first_code, plain, shifted in US_ROWS:
        if char in plain:
            return [first_code + plain.index(char)]
        if char in shifted:
            return [KEY_LEFT_SHIFT, first_code + shifted.index(char)]
    raise ValueError("no key on a US layout types %r" % char)


def send_keys(connection, codes):
    """Sends one key message and waits for its echo."""
    message = json.dumps({"keycodes": codes}).encode()
    connection.send(message)
    if connection.recv(len(message) + 1) != message:
        raise RuntimeError("the echo differs from the key message")


def main(argv):
    args = argv[1:]
    delay_ms = 500
    if len(args) == 4 and args[0] == "--delay" and args[1].isdigit():
        delay_ms = int(args[1])
        args = args[2:]
    if len(args) != 2:
        print("Usage: type_text.py [--delay MS] SOCKET TEXT", file=sys.stderr)
        return 2
    socket_path, text = args
    try:
        strokes = [us_key_codes(c) for c in text]
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as connection:
            connection.connect(socket_path)
            time.sleep(delay_ms / 1000)
            for codes in strokes:
                send_keys(connection, codes)
    except (OSError, ValueError, RuntimeError) as error:
        print("type_text.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
