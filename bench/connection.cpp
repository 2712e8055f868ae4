// SPDX-License-Identifier: MIT
#include "connection.hpp"

#include "process.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace bench {

namespace {

// Carries datagrams over one socket and checks that the peer echoes them unchanged. A failed
// system call becomes a system_error holding errno, a wrong echo a runtime_error.
[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::system_category(), what);
}

} // namespace

connection::connection(const std::string& socket_path)
    : socket_fd(test::connect_seqpacket(socket_path)), buffer(1 << 15, '\0')
{
}

connection::~connection()
{
    if (socket_fd >= 0)
        ::close(socket_fd);
}

connection::connection(connection&& other) noexcept : socket_fd(other.socket_fd), buffer(std::move(other.buffer))
{
    // The moved-from object must give up the descriptor, or its destructor would close it under
    // the new owner.
    other.socket_fd = -1;
}

void connection::send(const std::string& datagram)
{
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that ends the
    // process.
    if (::send(socket_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0)
        fail("send");
}

void connection::receive_echo_of(const std::string& datagram)
{
    ssize_t n = ::recv(socket_fd, buffer.data(), buffer.size(), 0);
    if (n < 0)
        fail("recv");
    if (static_cast<std::size_t>(n) != datagram.size() || std::memcmp(buffer.data(), datagram.data(), datagram.size()) != 0)
        throw std::runtime_error("the reply is not the echo of the datagram");
}

} // namespace bench
