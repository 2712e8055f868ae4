// SPDX-License-Identifier: MIT
// A stand-in for the server on a socket of its own, in the test process:
// it serves one connection by a script (echo so many messages, then close,
// or send a wrong echo) and notes when things happened.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test {

struct script {
    // Close the connection once this many messages have been echoed.
    std::optional<std::size_t> close_after;
    // Answer the message of this index (from 0) with other bytes.
    std::optional<std::size_t> wrong_echo_at;
};

struct served {
    using clock = std::chrono::steady_clock;
    std::vector<std::string> received;
    std::optional<clock::time_point> first_received_at;
    std::optional<clock::time_point> last_echo_at; // taken right before its send
    std::optional<clock::time_point> closed_at;    // the client's end seen
};

class scripted_server {
public:
    explicit scripted_server(script s = {});
    ~scripted_server();
    scripted_server(const scripted_server&) = delete;
    scripted_server& operator=(const scripted_server&) = delete;

    const std::string& socket_path() const { return path; }
    // Waits until the connection is over (under the hang guard).
    served result();

private:
    void serve(int listener);

    script plan;
    std::string scratch;
    std::string path;
    int listener = -1;
    std::atomic<bool> stopping{false};
    served outcome;
    std::thread worker;
};

} // namespace test
