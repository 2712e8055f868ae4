// SPDX-License-Identifier: MIT
// A connected Unix-domain SOCK_SEQPACKET socket, closed when it goes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumotrace {

class seqpacket_socket {
public:
    // Throws std::system_error (with the system's message) when it cannot.
    static seqpacket_socket connect(const std::string& path);

    ~seqpacket_socket();
    seqpacket_socket(seqpacket_socket&& other) noexcept;
    seqpacket_socket& operator=(seqpacket_socket&& other) noexcept;
    seqpacket_socket(const seqpacket_socket&) = delete;
    seqpacket_socket& operator=(const seqpacket_socket&) = delete;

    // One datagram; std::system_error when it cannot be sent (EPIPE when the
    // peer has closed).
    void send(std::string_view datagram);
    // The next datagram into the buffer; 0 when the peer has closed.
    std::size_t receive(char* buffer, std::size_t size);
    void close() noexcept;

private:
    explicit seqpacket_socket(int fd) : fd(fd) {}
    int fd = -1;
};

} // namespace lumotrace
