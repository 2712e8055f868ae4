// SPDX-License-Identifier: MIT
#include "scripted_server.hpp"

#include "process.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace test {

namespace {

std::chrono::seconds hang_guard()
{
    const char* guard = std::getenv("LUMOTRACE_TEST_HANG_GUARD");
    // Without the variable the limit is 60 seconds. Text that is not a number gives 0, and
    // readable() then returns false without polling.
    return std::chrono::seconds(guard ? std::atoi(guard) : 60);
}

// Waits for the descriptor to be readable; false once stopping is set or
// the hang guard has passed.
bool readable(int fd, const std::atomic<bool>& stopping)
{
    auto deadline = std::chrono::steady_clock::now() + hang_guard();
    while (!stopping && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polls in slices of 20 ms so that a change of stopping is noticed soon. A hangup also
        // counts as readable, and recv then reports the end.
        if (::poll(&p, 1, 20) > 0)
            return true;
    }
    return false;
}

} // namespace

scripted_server::scripted_server(script s)
    : plan(s), scratch(make_scratch_directory("lumotrace-scripted")), path(scratch + "/server.socket")
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(listener, 4) < 0)
        throw std::system_error(errno, std::system_category(), "scripted server");
    // Started last, when the socket already listens: a client can connect as soon as the
    // constructor returns.
    worker = std::thread([this] { serve(listener); });
}

scripted_server::~scripted_server()
{
    // Set before the join, so that a worker still waiting in readable() gives up instead of using
    // the whole hang guard.
    stopping = true;
    if (worker.joinable())
        worker.join();
    ::close(listener);
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

served scripted_server::result()
{
    // The worker fills outcome without a lock, so it may be read only after the join. A second
    // call skips the join and returns the same outcome.
    if (worker.joinable())
        worker.join();
    return outcome;
}

void scripted_server::serve(int listening)
{
    if (!readable(listening, stopping))
        return;
    int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<char> buffer(1 << 16);
    std::size_t echoed = 0;
    // With close_after 0 the connection closes before anything is read; unset, it puts no limit on
    // the echoes. Each readable() call starts a new hang guard.
    while (!(plan.close_after && echoed == *plan.close_after) && readable(fd, stopping)) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        auto now = served::clock::now();
        if (n <= 0) {
            outcome.closed_at = now;
            break;
        }
        if (!outcome.first_received_at)
            outcome.first_received_at = now;
        std::string datagram(buffer.data(), static_cast<std::size_t>(n));
        outcome.received.push_back(datagram);
        // The message is already stored, so size() - 1 is its index: with wrong_echo_at 1, the
        // second message gets the other bytes. An unset optional equals no index.
        std::string reply = plan.wrong_echo_at == outcome.received.size() - 1 ? "{\"keycodes\":[1]}" : datagram;
        outcome.last_echo_at = served::clock::now();
        // MSG_NOSIGNAL turns a vanished client into an error here instead of a SIGPIPE that would
        // end the test process.
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0)
            break;
        ++echoed;
    }
    ::close(fd);
}

} // namespace test
