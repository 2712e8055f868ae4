#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Groups the samples of a server profile by where the time goes.

Reads `perf script` output of `perf record -g -p PID` on the server and
prints each group's share of the samples. A sample belongs to the first
group whose test its call chain passes, in the order below.

    perf script -i perf.data | python3 bench/profile_shares.py
"""
import collections
import re
import sys

# (name, test over the call chain innermost first, or over its innermost frame)
GROUPS = [
    ("record writes (user and kernel)", "chain", r"libc_write|\bwrite\b|ksys_write|vfs_write"),
    ("socket and event loop system calls", "chain", r"recvmsg|sendto|__send|epoll_wait|ep_poll|do_epoll"),
    ("gettimeofday (vDSO)", "chain", r"gettimeofday"),
    ("operator new / delete, malloc / free", "leaf", r"malloc|_int_free|\bfree\b|cfree|operator new|operator delete"),
    ("Property Tree: reading, building, freeing", "leaf", r"property_tree"),
    ("send_keys itself", "leaf", r"keyboard::send_keys|check_nesting|key_code|read_json_bytes"),
    ("kernel: scheduling, interrupts", "chain", r"finish_task_switch|__schedule|irq|hrtimer"),
]
OTHER = "Asio, the coroutine switch, the session, other"
FRAME = re.compile(r"\s+[0-9a-f]+\s+(.*?)\s+\((.*)\)$")


def group_of(chain):
    joined = " ".join(chain)
    leaf = chain[0] if chain else ""
    for name, scope, pattern in GROUPS:
        if re.search(pattern, joined if scope == "chain" else leaf):
            return name
    return OTHER


def main():
    counts = collections.Counter()
    chain = []
    for line in sys.stdin:
        frame = FRAME.match(line.rstrip("\n"))
        if frame:
            chain.append(re.sub(r"\+0x[0-9a-f]+$", "", frame.group(1)))
        elif not line.strip() and chain:
            counts[group_of(chain)] += 1
            chain = []
    if chain:
        counts[group_of(chain)] += 1
    total = sum(counts.values())
    if total == 0:
        sys.exit("no samples with call chains on standard input")
    for name, n in counts.most_common():
        print(f"{100.0 * n / total:5.1f} %  {name}")
    print(f"{total} samples")


if __name__ == "__main__":
    main()
