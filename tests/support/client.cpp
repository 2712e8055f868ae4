// SPDX-License-Identifier: MIT
#include "client.hpp"

#include "process.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace test {

namespace {

// Exchanges whole datagrams over one connected socket that the object owns. round_trip is send
// followed by receive, and receive is receive_within with this limit, whose expiry becomes an
// exception. A descriptor of -1 means nothing is owned, which lets close run twice.
constexpr auto receive_guard = std::chrono::seconds(60);

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::system_category(), what);
}

} // namespace

client::client(const std::string& socket_path) : socket_fd(connect_seqpacket(socket_path)) {}

client::~client()
{
    close();
}

// Leaves -1 behind, so the other object's destructor does not close the descriptor taken over
// here.
client::client(client&& other) noexcept : socket_fd(other.socket_fd)
{
    other.socket_fd = -1;
}

void client::send(const std::string& datagram)
{
    // MSG_NOSIGNAL makes a send to a closed peer an exception rather than a SIGPIPE that would end
    // the test process.
    if (::send(socket_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0)
        fail("send");
}

std::optional<std::string> client::receive_within(std::chrono::milliseconds wait)
{
    pollfd p{socket_fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready < 0)
        fail("poll");
    if (ready == 0)
        return std::nullopt;
    // 128 KiB; recv cuts off whatever part of a datagram exceeds it.
    static thread_local std::vector<char> buffer(1 << 17);
    ssize_t n = ::recv(socket_fd, buffer.data(), buffer.size(), 0);
    if (n < 0)
        fail("recv");
    // A peer that has closed yields 0 bytes and so an empty string; nullopt means only that the
    // time ran out.
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::string client::receive()
{
    auto reply = receive_within(std::chrono::duration_cast<std::chrono::milliseconds>(receive_guard));
    if (!reply)
        throw std::runtime_error("no reply from the server");
    return *reply;
}

std::string client::round_trip(const std::string& datagram)
{
    send(datagram);
    return receive();
}

void client::shutdown_sending()
{
    if (::shutdown(socket_fd, SHUT_WR) < 0)
        fail("shutdown");
}

void client::close()
{
    if (socket_fd >= 0) {
        ::close(socket_fd);
        socket_fd = -1;
    }
}

} // namespace test
