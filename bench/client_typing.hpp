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

struct client_figures {
    std::vector<startup_figures> startups;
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
};

client_figures measure_client(const server_paths& paths, const client_settings& settings);

void write_client_report(std::ostream& out, const client_figures& f);

} // namespace bench
