// SPDX-License-Identifier: MIT
#include "floor_loop.hpp"

#include "key_messages.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace bench {

namespace {

// The server's listen backlog.
constexpr int backlog = 128;

// Answers datagrams with the bare system calls of a key server: receive, write stamped input
// records to a sink, send the same bytes back. run_floor opens the listener and then either serves
// one connection at a time or polls them all from a single thread. Each connection is a peer that
// owns a socket and a sink, from accept_peer until drop closes both. Set-up failures and failed
// record writes throw, while a failed receive or reply merely ends that connection.
[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::system_category(), what);
}

int listen_on(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
        fail("bind");
    if (::listen(fd, backlog) < 0)
        fail("listen");
    return fd;
}

struct peer {
    int socket_fd;
    int sink_fd;
};

// Accepts one connection and opens its sink, written once with a device
// description as the server's keyboard set-up does.
peer accept_peer(int listener)
{
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        fail("accept");
    int sink = ::open("/dev/null", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (sink < 0)
        fail("open");
    uinput_user_dev description{};
    if (::write(sink, &description, sizeof description) < 0)
        fail("write");
    return {fd, sink};
}

// Stamps the event just before writing it, so the cost of one clock reading and one write() falls
// on each record, not on the batch.
void write_record(int sink, input_event& event)
{
    timeval now;
    gettimeofday(&now, nullptr);
    event.input_event_sec = now.tv_sec;
    event.input_event_usec = now.tv_usec;
    if (::write(sink, &event, sizeof event) < 0)
        fail("write");
}

// One datagram; false once the peer has gone.
bool serve_one(const peer& p, std::size_t codes, char* buffer)
{
    ssize_t n = ::recv(p.socket_fd, buffer, datagram_limit, 0);
    if (n <= 0)
        return false;
    // Presses first, then releases, each group closed by a SYN_REPORT. Two codes give 3 + 3 = 6
    // records, which is 2 * codes + 2.
    for (int value : {1, 0}) {
        for (std::size_t i = 0; i < codes; ++i) {
            input_event key{};
            key.type = EV_KEY;
            // Runs through 16 to 50 and starts again, the same sequence that key_message writes
            // into the datagram.
            key.code = static_cast<unsigned short>(16 + i % 35);
            key.value = value;
            write_record(p.sink_fd, key);
        }
        input_event report{};
        report.type = EV_SYN;
        report.code = SYN_REPORT;
        write_record(p.sink_fd, report);
    }
    return ::send(p.socket_fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) >= 0;
}

void drop(const peer& p)
{
    ::close(p.socket_fd);
    ::close(p.sink_fd);
}

} // namespace

void run_floor(const std::string& socket_path, std::size_t codes, bool one_client)
{
    std::vector<char> buffer(datagram_limit);
    int listener = listen_on(socket_path);

    if (one_client) {
        for (;;) {
            // Further clients wait in the listen backlog until the present one has gone; only then
            // does the loop accept again.
            peer p = accept_peer(listener);
            while (serve_one(p, codes, buffer.data())) {
            }
            drop(p);
        }
    }

    // The two vectors run in parallel: entry i of one belongs to entry i of the other, so they
    // must grow and shrink together. Entry 0 is the listener, which has no sink.
    std::vector<pollfd> watched{{listener, POLLIN, 0}};
    std::vector<peer> peers{{listener, -1}};
    for (;;) {
        if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR)
            fail("poll");
        // Goes from the last entry down to 1, leaving out the listener. Erasing entry i shifts
        // only later entries, which have been visited already, so none is skipped.
        for (std::size_t i = watched.size(); i-- > 1;) {
            if (!watched[i].revents)
                continue;
            if (!serve_one(peers[i], codes, buffer.data())) {
                drop(peers[i]);
                watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
                peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        // Accepts one connection per pass, after the peers are served. The new entry has no poll
        // result yet and gets its first turn after the next poll().
        if (watched[0].revents) {
            peer p = accept_peer(listener);
            watched.push_back({p.socket_fd, POLLIN, 0});
            peers.push_back(p);
        }
    }
}

} // namespace bench
