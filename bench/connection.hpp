// SPDX-License-Identifier: MIT
// A blocking SOCK_SEQPACKET client connection. Not the client library's
// seqpacket_socket: the server's benchmark builds without the client
// library, waits for the server to listen, and polls many connections at
// once by their descriptors, which that socket keeps to itself.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

class connection {
public:
    // Connects, retrying while the socket is not listening yet.
    explicit connection(const std::string& socket_path);
    ~connection();
    connection(connection&& other) noexcept;
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    connection& operator=(connection&&) = delete;

    void send(const std::string& datagram);
    // Receives one datagram and throws unless it is exactly the given bytes.
    void receive_echo_of(const std::string& datagram);
    void round_trip(const std::string& datagram)
    {
        send(datagram);
        receive_echo_of(datagram);
    }
    int fd() const { return socket_fd; }

private:
    int socket_fd = -1;
    std::string buffer;
};

} // namespace bench
