// SPDX-License-Identifier: MIT
// A process under measurement: the server binary on the fake platform layer,
// or the floor loop, each listening on a socket in a scratch directory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct server_paths {
    std::string server; // the server binary
    std::string fake;   // the preloadable fake platform layer
};

class target_process {
public:
    // Starts the server binary with the fake layer preloaded, its records
    // going to a real /dev/null descriptor and not logged.
    static target_process server(const server_paths& paths);
    // Starts this very program as the floor loop (see floor_main), so that
    // the floor's memory is its own and not a copy of the benchmark's.
    static target_process floor(std::size_t codes, bool one_client);

    ~target_process();
    target_process(target_process&& other) noexcept;
    target_process(const target_process&) = delete;
    target_process& operator=(const target_process&) = delete;
    target_process& operator=(target_process&&) = delete;

    const std::string& socket_path() const { return socket; }
    pid_t pid() const { return child; }

    // Resident memory from /proc/<pid>/status, in KiB.
    long resident_kib() const;
    // Descriptors the process holds now.
    int open_descriptors() const;
    // Waits (bounded) until the process holds at most the given count.
    void wait_for_descriptors(int at_most) const;
    // Whatever the process wrote on standard error.
    std::string errors() const;

private:
    target_process();
    void start(std::vector<std::string> argv, std::vector<std::string> env);
    void wait_until_listening();

    std::string scratch;
    std::string socket;
    pid_t child = -1;
};

// The floor side of the program: "--floor PATH CODES ONE_CLIENT" runs the
// floor loop; returns false for any other command line.
bool floor_main(int argc, char* argv[]);

} // namespace bench
