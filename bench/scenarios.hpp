// SPDX-License-Identifier: MIT
// The measurements, each run once against one process under measurement.
#pragma once

#include "samples.hpp"
#include "target_process.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace bench {

struct run_length {
    std::chrono::milliseconds duration; // measuring time of one run
    std::size_t warmup;                 // round trips per client before it
    std::size_t at_least;               // measured round trips per client
};

// Every client on a connection of its own, all sending the message and
// waiting for its echo, over and over, at the same time.
samples round_trips(const target_process& target, const std::string& message, std::size_t clients,
                    const run_length& length);

// Connect, send the message, receive its echo, close, one connection after
// the other; each sample is connect to echo.
samples single_connects(const target_process& target, const std::string& message, const run_length& length);

struct burst_result {
    samples per_connection; // connect to echo of each connection
    samples whole;          // first connect to last echo of each burst
};

// Bursts of connections opened back to back, each sending the message at
// once; the echoes are collected as they come.
burst_result connect_bursts(const target_process& target, const std::string& message, std::size_t connections,
                            const run_length& length);

struct memory_result {
    long kib_at_zero = 0;
    long kib_at_first = 0;
    long kib_at_second = 0;
};

// Resident memory with no connection, then with the first and the second
// count of idle connections open, each having made one round trip.
memory_result idle_memory(const target_process& target, const std::string& message, std::size_t first,
                          std::size_t second);

} // namespace bench
