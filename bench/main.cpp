// SPDX-License-Identifier: MIT
// Measures the server binary on the fake platform layer against the floor
// loop, in the same run, and prints the figures as markdown.
//
//   lumotrace_bench [--quick] [--rounds R] [--duration-ms D] [--out DIR]
//                   [--clients 1,16,128] [--codes 1,2,16,256,max]
//                   [--round-trips-only] [--client-only] [--verbose]
//                   [--server PATH] [--fake PATH]
#ifdef LUMOTRACE_BENCH_CLIENT
#include "client_typing.hpp"
#endif
#include "key_messages.hpp"
#include "report.hpp"
#include "scenarios.hpp"
#include "target_process.hpp"

#include <sys/resource.h>
#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench;

// Runs the benchmark from the command line: parse fills the settings, the measure functions fill
// one figures object, and main prints it and optionally writes it to files. Server measurements go
// through in_turns, which starts a new target for each side of each round and hands it to a
// callback that files the result under floor or server. The client library's part is compiled in
// only with LUMOTRACE_BENCH_CLIENT and keeps its own figures. Errors travel as exceptions to main,
// which turns them into exit status 1.
struct settings {
    server_paths paths{LUMOTRACE_BENCH_SERVER, LUMOTRACE_BENCH_FAKE};
    std::string out;
    int rounds = 7;
    std::chrono::milliseconds duration{300};
    std::vector<std::size_t> clients{1, 16, 128};
    std::vector<std::size_t> codes{1, 2, 16, 256, largest_code_count()};
    bool round_trips_only = false;
    bool client_only = false;
#ifdef LUMOTRACE_BENCH_CLIENT
    client_settings client;
#endif
    bool verbose = false;
    std::size_t burst = 200;
    std::size_t idle_first = 100;
    std::size_t idle_second = 500;
    // Round trips per client: warm-up, and the least measured, both spread
    // over the clients so that the slow runs stay short.
    std::size_t warmup_total = 64;
    // Divided among the clients by length_for, which gives each client at least one.
    std::size_t measured_total = 64;
    bool quick = false;
};

// "1,16,128"; "max" stands for the largest code count of a datagram.
std::vector<std::size_t> numbers(const std::string& list)
{
    // Each pass takes the text up to the next comma or the end. An empty item, as in "1,,2" or
    // after a trailing comma, reaches stoul, which throws invalid_argument, so the program stops
    // with an error instead of measuring 0.
    std::vector<std::size_t> result;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        result.push_back(item == "max" ? largest_code_count() : std::stoul(item));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return result;
}

settings parse(int argc, char* argv[])
{
    settings s;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as the option's value and advances i past it, so the loop does
        // not read the value as an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--quick") {
            // A smoke pass: every path once, figures meaningless.
            s.quick = true;
            s.rounds = 1;
            s.duration = std::chrono::milliseconds(10);
            s.clients = {1, 16};
            s.burst = 20;
            s.idle_first = 5;
            s.idle_second = 20;
            s.warmup_total = 1;
            s.measured_total = 2;
#ifdef LUMOTRACE_BENCH_CLIENT
            // In field order: one round, one start-up repeat, 300 characters, a line of 1048576
            // bytes, and every 50th layout pair.
            s.client = {1, 1, 300, 1 << 20, 50};
#endif
        } else if (arg == "--rounds") {
            s.rounds = std::stoi(value());
#ifdef LUMOTRACE_BENCH_CLIENT
            s.client.rounds = s.rounds;
#endif
        } else if (arg == "--duration-ms") {
            s.duration = std::chrono::milliseconds(std::stol(value()));
        } else if (arg == "--clients") {
            s.clients = numbers(value());
        } else if (arg == "--codes") {
            s.codes = numbers(value());
        } else if (arg == "--round-trips-only") {
            s.round_trips_only = true;
        } else if (arg == "--client-only") {
            s.client_only = true;
        } else if (arg == "--verbose") {
            s.verbose = true;
        } else if (arg == "--out") {
            s.out = value();
        } else if (arg == "--server") {
            s.paths.server = value();
        } else if (arg == "--fake") {
            s.paths.fake = value();
        } else {
            throw std::invalid_argument("unknown argument " + arg);
        }
    }
    return s;
}

// The connections of the largest runs need two descriptors each in the
// server and one here.
void raise_descriptor_limit()
{
    // Raises the soft limit to the hard one, which needs no privilege. Child processes inherit it,
    // so this has to happen before a server is started. 500 idle connections at two descriptors
    // each already take 1000 in the server. A failure is not reported here.
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string describe_machine()
{
    std::string model = "unknown cpu";
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0) {
            // The line has the form "model name : text"; adding 2 skips the colon and the space
            // after it.
            model = line.substr(line.find(':') + 2);
            break;
        }
    utsname names{};
    uname(&names);
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " cpus, Linux " + names.release +
           " " + names.machine;
}

// Runs one measurement on a fresh floor and a fresh server, in turns, and
// pools the rounds; the order alternates so that drift hits both alike.
template <typename Measure>
void in_turns(const settings& s, std::size_t codes, bool one_client, Measure measure)
{
    // Round 0 measures the floor first, round 1 the server, and so on. The target lives for one
    // pass of the inner loop, so no connection or memory carries over from one measurement to the
    // next.
    for (int round = 0; round < s.rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            bool floor_side = (side == 0) == (round % 2 == 0);
            target_process target = floor_side ? target_process::floor(codes, one_client) : target_process::server(s.paths);
            measure(target, floor_side);
        }
    }
}

// Splits the totals by client count: 64 over 16 clients is 4 each. Over 128 clients the division
// gives 0, which is raised to 1 so that each client still warms up and measures once.
run_length length_for(const settings& s, std::size_t clients)
{
    return {s.duration, std::max<std::size_t>(1, s.warmup_total / clients),
            std::max<std::size_t>(1, s.measured_total / clients)};
}

void measure_round_trips(const settings& s, figures& f)
{
    for (std::size_t clients : s.clients) {
        for (std::size_t codes : s.codes) {
            std::string message = key_message(codes);
            round_trip_figures r{codes, clients, message.size(), {}};
            std::cerr << "round trips: N = " << codes << ", " << clients << " clients\n";
            // A single client gets the floor's blocking loop; several need the polling one,
            // because the blocking loop would serve the second only after the first had left.
            in_turns(s, codes, clients == 1, [&](const target_process& target, bool floor_side) {
                samples taken = round_trips(target, message, clients, length_for(s, clients));
                if (s.verbose)
                    std::cerr << (floor_side ? "  floor " : "  server") << " median " << taken.median_us()
                              << " us, p99 " << taken.p99_us() << " us, " << taken.per_second() << " msg/s\n";
                (floor_side ? r.measured.floor_runs : r.measured.server_runs).push_back(taken);
            });
            // Moved only after in_turns has returned, since the callback holds a reference to r.
            f.round_trips.push_back(std::move(r));
        }
    }
}

// Measures connecting in two ways, one connection at a time and in bursts. A burst yields two
// sample sets from the same run, one per connection and one for the burst as a whole, which are
// stored apart.
void measure_connects(const settings& s, figures& f)
{
    const std::size_t codes = 2;
    std::string message = key_message(codes);
    f.connects.burst_size = s.burst;
    std::cerr << "connects: 1 connection\n";
    in_turns(s, codes, true, [&](const target_process& target, bool floor_side) {
        samples taken = single_connects(target, message, {s.duration, 5, 20});
        (floor_side ? f.connects.single.floor_runs : f.connects.single.server_runs).push_back(taken);
    });
    std::cerr << "connects: " << s.burst << " back to back\n";
    // The floor has to poll here, as its one-client loop takes the next connection only when the
    // present one closes.
    in_turns(s, codes, false, [&](const target_process& target, bool floor_side) {
        burst_result taken = connect_bursts(target, message, s.burst, {s.duration, 1, s.quick ? 1u : 5u});
        auto& per_connection = f.connects.burst_per_connection;
        (floor_side ? per_connection.floor_runs : per_connection.server_runs).push_back(taken.per_connection);
        auto& whole = f.connects.burst_whole;
        (floor_side ? whole.floor_runs : whole.server_runs).push_back(taken.whole);
    });
}

// Uses messages of two codes and a polling floor, and stores one result per round for each side,
// with the two connection counts kept beside them.
void measure_memory(const settings& s, figures& f)
{
    std::string message = key_message(2);
    f.memory.first = s.idle_first;
    f.memory.second = s.idle_second;
    std::cerr << "memory: " << s.idle_first << " and " << s.idle_second << " idle connections\n";
    in_turns(s, 2, false, [&](const target_process& target, bool floor_side) {
        memory_result taken = idle_memory(target, message, s.idle_first, s.idle_second);
        (floor_side ? f.memory.floor : f.memory.server).push_back(taken);
    });
}

} // namespace

int main(int argc, char* argv[])
{
    // Has to come before parse, which throws on an option that it does not know. When floor_main
    // returns true, the process ends here without measuring anything.
    if (floor_main(argc, argv))
        return 0;
    try {
        settings s = parse(argc, argv);
        raise_descriptor_limit();
        figures f;
        f.machine = describe_machine();
        if (!s.client_only) {
            measure_round_trips(s, f);
            if (!s.round_trips_only) {
                measure_connects(s, f);
                measure_memory(s, f);
            }
            write_report(std::cout, f);
        }
#ifdef LUMOTRACE_BENCH_CLIENT
        // Declared outside the condition because the same figures are used twice, for standard
        // output and for the file below.
        client_figures client;
        if (!s.round_trips_only) {
            client = measure_client(s.paths, s.client);
            write_client_report(std::cout, client);
        }
#endif

        if (!s.out.empty()) {
            // A client-only run writes to a file of its own, so it does not overwrite the results
            // of a full run in the same directory.
            std::ofstream report(s.out + (s.client_only ? "/client_results.md" : "/results.md"));
            if (!s.client_only)
                write_report(report, f);
#ifdef LUMOTRACE_BENCH_CLIENT
            if (!s.round_trips_only)
                write_client_report(report, client);
#endif
            // A stream that failed to open ignores later output and stays failed, so one check
            // after the writing also catches a missing directory.
            if (!report)
                throw std::runtime_error("cannot write into " + s.out);
            if (!s.client_only) {
                std::ofstream by_codes(s.out + "/by_codes.dat");
                std::ofstream by_clients(s.out + "/by_clients.dat");
                write_plot_data(by_codes, by_clients, f);
                if (!by_codes || !by_clients)
                    throw std::runtime_error("cannot write into " + s.out);
            }
        }
    } catch (const std::exception& e) {
        // Also receives errors from parse, including those that stoi and stoul throw for text that
        // is not a number.
        std::cerr << "lumotrace_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
