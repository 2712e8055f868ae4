// SPDX-License-Identifier: MIT
// What the in-VM checker is built from: descriptors, bounded waits, the
// server process and a client connection. Only the C++ and C libraries: the
// checker is linked statically and runs in a bare initramfs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vm {

// The longest any wait may take before it counts as a hang. Generous, since
// the VM runs under software emulation on a shared host.
constexpr std::chrono::seconds hang_guard{60};

[[noreturn]] void throw_errno(const std::string& step);

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept;
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const { return fd; }
    void reset();

private:
    int fd = -1;
};

// Polls cond until it holds; false once the hang guard has passed.
template <typename Cond>
bool wait_until(Cond cond)
{
    auto deadline = std::chrono::steady_clock::now() + hang_guard;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool path_exists(const std::string& path);
// The whole file; throws when it cannot be read.
std::string read_file(const std::string& path);
// At most limit bytes of text, non-printable bytes escaped, for reports.
std::string printable(const std::string& text, std::size_t limit = 60);

// Another program with its arguments and an environment of its own; its
// standard output and error go to files, its standard input is empty or a
// pipe from this process. With a uid, it runs as that user and group (no
// supplementary groups), as an unprivileged service account would. Killed
// and reaped on destruction.
class child_process {
public:
    child_process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  const std::string& output_prefix, bool piped_input = false,
                  std::optional<uid_t> user = std::nullopt);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool running();
    // The exit status, or 128 + signal; nothing when the hang guard passes.
    std::optional<int> wait_exit();
    std::string out() const { return read_file(prefix + ".out"); }
    std::string err() const { return read_file(prefix + ".err"); }
    // Only with a piped input: writes all of text, or ends it (end of file).
    void write_input(const std::string& text);
    void close_input() { input.reset(); }

private:
    void reap(int options);

    std::string prefix;
    unique_fd input;
    pid_t child = -1;
    std::optional<int> status;
};

// The server binary with one socket path argument; its standard output and
// error go to files next to the socket.
class server_process {
public:
    server_process(const std::string& binary, const std::string& socket_path,
                   std::optional<uid_t> user = std::nullopt)
        : socket(socket_path), process({binary, socket_path}, {}, socket_path, false, user)
    {
    }

    const std::string& socket_path() const { return socket; }
    bool running() { return process.running(); }
    // The exit status, or 128 + signal; nothing when the hang guard passes.
    std::optional<int> wait_exit() { return process.wait_exit(); }
    std::string out() const { return process.out(); }
    std::string err() const { return process.err(); }

private:
    std::string socket;
    child_process process;
};

// The text of a key message with these codes: {"keycodes":[42,30]}.
std::string message(const std::vector<unsigned>& codes);

// A SOCK_SEQPACKET client connection to the server.
class connection {
public:
    // Retries while the server is not listening yet; throws when it exits
    // first or the hang guard passes.
    explicit connection(server_process& server);

    void send(const std::string& datagram);
    // The next datagram whole (longer than any the server sends); throws on
    // a hang or a closed connection.
    std::string receive();
    void close() { fd.reset(); }

private:
    unique_fd fd;
};

} // namespace vm
