#include "connection.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace bench {

namespace {

constexpr auto connect_patience = std::chrono::seconds(60);

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::system_category(), what);
}

} // namespace

connection::connection(const std::string& socket_path) : buffer(1 << 15, '\0')
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path)
        throw std::invalid_argument("socket path too long");
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());

    auto deadline = std::chrono::steady_clock::now() + connect_patience;
    for (;;) {
        socket_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (socket_fd < 0)
            fail("socket");
        if (::connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return;
        int error = errno;
        ::close(socket_fd);
        socket_fd = -1;
        if ((error != ECONNREFUSED && error != ENOENT && error != EAGAIN) ||
            std::chrono::steady_clock::now() > deadline) {
            errno = error;
            fail("connect");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

connection::~connection()
{
    if (socket_fd >= 0)
        ::close(socket_fd);
}

connection::connection(connection&& other) noexcept : socket_fd(other.socket_fd), buffer(std::move(other.buffer))
{
    other.socket_fd = -1;
}

void connection::send(const std::string& datagram)
{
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
