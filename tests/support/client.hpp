// SPDX-License-Identifier: MIT
// A blocking SOCK_SEQPACKET client of the server. Not the client library's
// seqpacket_socket: the tests misbehave on purpose through what that one
// hides (the descriptor, for non-blocking sends and socket options; a
// half-closed connection; a receive that gives up after a wait), and the
// server's tests build without the client library.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace test {

class client {
public:
    // Connects, retrying while the server is not listening yet.
    explicit client(const std::string& socket_path);
    ~client();

    client(const client&) = delete;
    client& operator=(const client&) = delete;
    client(client&& other) noexcept;

    void send(const std::string& datagram);
    // The next datagram; throws when none arrives within the hang guard.
    std::string receive();
    // The next datagram if one arrives within the given time.
    std::optional<std::string> receive_within(std::chrono::milliseconds wait);
    std::string round_trip(const std::string& datagram);

    void shutdown_sending();
    void close();
    int fd() const { return socket_fd; }

private:
    int socket_fd = -1;
};

} // namespace test
