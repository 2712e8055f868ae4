// SPDX-License-Identifier: MIT
// The floor: the least that any server of this protocol has to do per
// message, measured beside the real one in the same run.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

// Listens on the path and serves every connection from one thread: for
// each datagram, 2 * codes + 2 input_event records, each stamped and
// written with its own write() to the connection's own /dev/null
// descriptor, then the same bytes back. It does not read the message: the
// caller says how many codes every message of the run holds. With
// one_client it takes a single connection and blocks in recv() on it;
// otherwise it waits for all connections with poll(). Never returns.
[[noreturn]] void run_floor(const std::string& socket_path, std::size_t codes, bool one_client);

} // namespace bench
