// SPDX-License-Identifier: MIT
// Collected figures of the floor and of the server, and their report.
#pragma once

#include "samples.hpp"
#include "scenarios.hpp"

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

struct round_trip_figures {
    std::size_t codes;
    std::size_t clients;
    std::size_t bytes;
    paired_runs measured;
};

struct connect_figures {
    paired_runs single;
    paired_runs burst_per_connection;
    paired_runs burst_whole;
    std::size_t burst_size = 0;
};

struct memory_figures {
    std::vector<memory_result> floor;
    std::vector<memory_result> server;
    std::size_t first = 0;
    std::size_t second = 0;
};

struct figures {
    std::vector<round_trip_figures> round_trips;
    connect_figures connects;
    memory_figures memory;
    std::string machine;
};

// The markdown tables and the goals, as they go into BENCHMARKS.md.
void write_report(std::ostream& out, const figures& f);
// Plot data: one block per client count (against codes), then one block
// per code count (against clients), blocks separated by two blank lines.
void write_plot_data(std::ostream& by_codes, std::ostream& by_clients, const figures& f);

} // namespace bench
