// SPDX-License-Identifier: MIT
// Runs the real server binary in a scratch directory, with the fake platform
// layer preloaded, and gives access to what it wrote.
#pragma once

#include "platform_log.hpp"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

struct server_config {
    // Arguments after the program name; empty means the scratch socket path.
    std::optional<std::vector<std::string>> args;
    // FAKE_PLATFORM_FAIL, e.g. "open:13@2".
    std::string faults;
    // FAKE_PLATFORM_DEVNODE; empty for the layer's default.
    std::string devnode;
    // FAKE_PLATFORM_SINK; empty for the layer's default.
    std::string sink;
    // Record every node call into the scratch log.
    bool record = true;
    // Soft and hard RLIMIT_NOFILE for the server; 0 leaves it.
    unsigned long max_files = 0;
    // Wait until the socket accepts connections before returning.
    bool wait_until_listening = true;
};

class server_process {
public:
    explicit server_process(server_config config = {});
    ~server_process();

    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    const std::string& socket_path() const { return socket; }
    const std::string& directory() const { return scratch; }
    pid_t pid() const { return child; }

    bool running();
    // Waits for the exit; returns the status, or 128 + signal. Throws when
    // the process is still running after the hang guard.
    int wait_exit();
    // Ends the server with SIGKILL and reaps it.
    void kill();

    std::string out() const;
    std::string err() const;
    std::vector<record> records() const;

    // Polls the log until pred holds for it, for at most the hang guard.
    template <typename Pred>
    bool wait_for_records(Pred pred) const
    {
        return poll_until([&] { return pred(records()); });
    }
    // Polls stderr until it holds the text.
    bool wait_for_err(const std::string& text) const;

    // Descriptors the server holds now, from /proc.
    int open_descriptors() const;

private:
    template <typename Cond>
    static bool poll_until(Cond cond)
    {
        auto deadline = std::chrono::steady_clock::now() + hang_guard();
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pause();
        }
        return true;
    }
    static std::chrono::seconds hang_guard();
    static void pause();

    std::string scratch;
    std::string socket;
    pid_t child = -1;
    std::optional<int> status;
};

// The command prefix from LUMOTRACE_SERVER_WRAPPER (e.g. valgrind), then the
// cross-build emulator, then the server binary.
std::vector<std::string> server_command();

std::string read_file(const std::string& path);

// The non-empty parts of text between separators.
std::vector<std::string> split(const std::string& text, char separator);

// The text without the notes that a sanitizer runtime adds to every run.
std::string without_sanitizer_notes(const std::string& text);

} // namespace test
