// SPDX-License-Identifier: MIT
// A blocking SOCK_SEQPACKET client of the server.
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
