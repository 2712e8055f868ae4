// SPDX-License-Identifier: MIT
#include "lumotrace/seqpacket_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace lumotrace {

namespace {

// Wraps a Unix socket that keeps message boundaries in an object that owns its descriptor.
// Connecting yields the object, send and receive each handle one datagram, and destruction closes
// it. A descriptor of -1 marks an object that owns nothing. System calls that fail throw
// std::system_error with the errno value, except that interrupted ones are repeated.
[[noreturn]] void fail(int error)
{
    throw std::system_error(error, std::generic_category());
}

} // namespace

seqpacket_socket seqpacket_socket::connect(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name must fit with its terminating zero, and hold none inside.
    if (path.size() >= sizeof address.sun_path)
        fail(ENAMETOOLONG);
    if (path.empty() || path.find('\0') != std::string::npos)
        fail(ENOENT);
    // The address was zeroed above, so the copied name is already terminated.
    std::memcpy(address.sun_path, path.data(), path.size());

    // Owned by the object before connecting, so a throw below closes the descriptor.
    seqpacket_socket socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (socket.fd < 0)
        fail(errno);
    int result;
    do
        result = ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (result < 0 && errno == EINTR);
    if (result < 0)
        fail(errno);
    return socket;
}

seqpacket_socket::~seqpacket_socket()
{
    close();
}

seqpacket_socket::seqpacket_socket(seqpacket_socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

seqpacket_socket& seqpacket_socket::operator=(seqpacket_socket&& other) noexcept
{
    if (this != &other) {
        close();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

void seqpacket_socket::send(std::string_view datagram)
{
    ssize_t sent;
    // With MSG_NOSIGNAL a closed peer gives the error EPIPE instead of a SIGPIPE that would end
    // the process.
    do
        sent = ::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0)
        fail(errno);
}

// Returns 0 once the peer has closed. A datagram longer than size is cut to size and its remainder
// is lost.
std::size_t seqpacket_socket::receive(char* buffer, std::size_t size)
{
    ssize_t received;
    do
        received = ::recv(fd, buffer, size, 0);
    while (received < 0 && errno == EINTR);
    if (received < 0)
        fail(errno);
    return static_cast<std::size_t>(received);
}

void seqpacket_socket::close() noexcept
{
    // The descriptor is set to -1 as it is closed, so a repeated call does nothing.
    if (fd >= 0)
        ::close(std::exchange(fd, -1));
}

} // namespace lumotrace
