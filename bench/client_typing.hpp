// SPDX-License-Identifier: MIT
// The client library's costs: the start-up of a keymap, and a long text
// typed at full speed through the library beside a minimal client that
// sends the same datagrams, each on a fresh server, in turns.
#pragma once

#include "target_process.hpp"

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

struct startup_figures {
    std::string layout;
    std::vector<double> total_ms; // the keymap's constructor
    std::vector<double> compile_ms;
    std::vector<double> reverse_table_ms;
    std::vector<double> compose_ms;
};

// Start-up of one keymap of evdev.xml's list, ms.
struct layout_startup {
    std::string layout;
    double ms = 0;
};

struct client_figures {
    std::vector<startup_figures> startups;
    // Every layout/variant pair once, slowest first; the slowest again
    // (median of their repeats) in slowest.
    std::vector<layout_startup> every_layout;
    std::vector<layout_startup> slowest;
    // lumotrace-type --dry-run with one line on standard input: peak
    // resident memory for a few short lines and for the long one.
    std::size_t line_bytes = 0;
    long startup_peak_kib = 0;
    long line_peak_kib = 0;
    std::size_t characters = 0;
    std::size_t messages = 0;
    std::vector<double> map_ms;          // map_text of the whole text
    std::vector<double> library_seconds; // map_text and connection::type at --delay 0
    std::vector<double> raw_seconds;     // the minimal client's round trips
    // The client thread's own CPU time (user and system) over the same runs:
    // what the library costs, without the waits for the server.
    std::vector<double> library_cpu_seconds;
    std::vector<double> raw_cpu_seconds;
};

struct client_settings {
    // Typing runs take about a second each and drift more than the server's
    // short ones: more rounds for the median of the ratios.
    int rounds = 15;
    int startup_repeats = 7;
    std::size_t characters = 10000;
    // The long line for the memory figure.
    std::size_t memory_line_bytes = 10 * 1024 * 1024;
    // Every Nth pair of evdev.xml for the start-up of every layout.
    std::size_t layout_sample = 1;
};

client_figures measure_client(const server_paths& paths, const client_settings& settings);

void write_client_report(std::ostream& out, const client_figures& f);

} // namespace bench
