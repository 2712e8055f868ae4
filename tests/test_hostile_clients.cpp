// SPDX-License-Identifier: MIT
// Clients that misbehave: one that never reads, one that only reads, many at
// once, one that leaves before its reply, oversized datagrams and a burst.
// Each must cost at most its own session.
#include "client.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

using test::client;
using test::count_kind;
using test::events_of;
using test::key_event;
using test::record;
using test::server_process;
using test::typed;

namespace {

// A key message whose echo tells it apart from every other one.
std::string numbered(int n, std::uint16_t code)
{
    return "{\"keycodes\":[" + std::to_string(code) + "],\"n\":" + std::to_string(n) + "}";
}

std::uint16_t code_of(int n)
{
    return static_cast<std::uint16_t>(1 + n % 119);
}

std::vector<key_event> typed_in_turn(const std::vector<std::uint16_t>& codes)
{
    std::vector<key_event> events;
    for (auto code : codes)
        for (const auto& e : typed({code}))
            events.push_back(e);
    return events;
}

bool device_closed(const server_process& server, int device)
{
    return server.wait_for_records([&](const std::vector<record>& r) { return count_kind(r, "close", device) == 1; });
}

// The line that a session prints when its peer is gone: the reply fails
// with EPIPE, or, when the peer left unread replies behind, ECONNRESET.
bool is_peer_gone_line(const std::string& line)
{
    return line == std::string(std::strerror(EPIPE)) + "\n" || line == std::string(std::strerror(ECONNRESET)) + "\n";
}

} // namespace

TEST(hostile_clients, one_that_never_reads_its_replies_stalls_only_its_own_session)
{
    server_process server;
    client stalled(server.socket_path());
    ASSERT_EQ(stalled.round_trip(""), "");
    client other(server.socket_path());
    ASSERT_EQ(other.round_trip(""), "");

    // Stuff the stalled client's requests in without reading, while the other
    // client's round trips give the server turns, until three turns in a row
    // typed nothing more for it: its session then waits in a reply that
    // cannot be queued.
    std::vector<std::string> sent;
    std::vector<std::uint16_t> other_codes;
    std::size_t typed_messages = 0;
    for (int quiet_turns = 0, turn = 0; quiet_turns < 3; ++turn) {
        ASSERT_LT(turn, 10000) << "the stalled client's session never stopped";
        for (;;) {
            std::string m = numbered(static_cast<int>(sent.size()), code_of(static_cast<int>(sent.size())));
            if (::send(stalled.fd(), m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
                ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
                break;
            }
            sent.push_back(m);
        }
        std::uint16_t code = static_cast<std::uint16_t>(100 + turn % 19);
        std::string m = numbered(turn, code);
        ASSERT_EQ(other.round_trip(m), m);
        other_codes.push_back(code);

        std::size_t now = events_of(server.records(), 1).size() / 4;
        quiet_turns = now == typed_messages ? quiet_turns + 1 : 0;
        typed_messages = now;
    }
    EXPECT_LT(typed_messages, sent.size());
    EXPECT_EQ(events_of(server.records(), 2), typed_in_turn(other_codes));

    // Reading again lets the session go on; nothing was lost or reordered.
    for (const auto& m : sent)
        ASSERT_EQ(stalled.receive(), m);
    std::vector<std::uint16_t> codes;
    for (std::size_t i = 0; i < sent.size(); ++i)
        codes.push_back(code_of(static_cast<int>(i)));
    EXPECT_EQ(events_of(server.records(), 1), typed_in_turn(codes));
    EXPECT_EQ(server.err(), "");
}

TEST(hostile_clients, one_that_shuts_down_its_sending_side_gets_empty_replies_until_it_closes)
{
    server_process server;
    client half_closed(server.socket_path());
    ASSERT_EQ(half_closed.round_trip(""), "");
    client other(server.socket_path());
    ASSERT_EQ(other.round_trip(""), "");

    std::string last = numbered(0, 30);
    half_closed.send(last);
    half_closed.shutdown_sending();
    EXPECT_EQ(half_closed.receive(), last);
    // Every receive after the shutdown reads zero bytes at once, and each
    // is answered; the other client is served in between.
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(half_closed.receive(), "");
        std::string m = numbered(round, 40);
        ASSERT_EQ(other.round_trip(m), m);
    }

    half_closed.close();
    ASSERT_TRUE(device_closed(server, 1));
    EXPECT_TRUE(is_peer_gone_line(server.err())) << server.err();
    std::string m = numbered(10, 41);
    EXPECT_EQ(other.round_trip(m), m);
    auto records = server.records();
    EXPECT_EQ(events_of(records, 1), typed({30}));
    EXPECT_EQ(events_of(records, 2), typed_in_turn({40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 41}));
    EXPECT_EQ(count_kind(records, "close", 2), 0);
}

TEST(hostile_clients, three_hundred_clients_at_once_each_type_on_their_own_keyboard)
{
    constexpr int clients = 300;
    server_process server;
    std::vector<client> peers;
    for (int i = 0; i < clients; ++i)
        peers.emplace_back(server.socket_path());
    for (int i = 0; i < clients; ++i)
        peers[i].send(numbered(i, code_of(i)));
    for (int i = 0; i < clients; ++i)
        ASSERT_EQ(peers[i].receive(), numbered(i, code_of(i)));

    // Connections are accepted in the order they were made, so client i
    // has device i + 1.
    auto records = server.records();
    EXPECT_EQ(count_kind(records, "open"), clients);
    for (int i = 0; i < clients; ++i)
        EXPECT_EQ(events_of(records, i + 1), typed({code_of(i)})) << "client " << i;

    peers.clear();
    ASSERT_TRUE(server.wait_for_records([](const std::vector<record>& r) { return count_kind(r, "close") == clients; }));
    int destroyed = 0;
    for (const auto& r : server.records())
        destroyed += r.kind == "ioctl" && r.fields.at(0) == "5502";
    EXPECT_EQ(destroyed, clients);
    client next(server.socket_path());
    EXPECT_EQ(next.round_trip("after"), "after");
}

TEST(hostile_clients, one_that_closes_between_send_and_reply_ends_only_its_own_session)
{
    server_process server;
    client stays(server.socket_path());
    ASSERT_EQ(stays.round_trip(""), "");
    {
        client leaves(server.socket_path());
        leaves.send(numbered(0, 44));
    }
    ASSERT_TRUE(device_closed(server, 2));
    // The datagram was queued before the close: it is still typed.
    EXPECT_EQ(events_of(server.records(), 2), typed({44}));
    EXPECT_TRUE(is_peer_gone_line(server.err())) << server.err();

    std::string m = numbered(1, 45);
    EXPECT_EQ(stays.round_trip(m), m);
    EXPECT_EQ(events_of(server.records(), 1), typed({45}));
}

TEST(hostile_clients, oversized_datagrams_are_cut_before_the_hand_off)
{
    server_process server;
    client peer(server.socket_path());
    // Valid once cut to 16384 bytes, invalid whole: typing proves the cut.
    std::string cut = "{\"keycodes\":[30]}";
    cut.resize(16384, ' ');
    for (std::size_t size : {16385, 65536}) {
        SCOPED_TRACE(size);
        std::string datagram = cut + std::string(size - cut.size(), 'x');
        EXPECT_EQ(peer.round_trip(datagram), cut);
        // The rest of the datagram is gone; the next one is read normally.
        EXPECT_EQ(peer.round_trip("{\"keycodes\":[31]}"), "{\"keycodes\":[31]}");
    }
    EXPECT_EQ(events_of(server.records(), 1), typed_in_turn({30, 31, 30, 31}));
    EXPECT_EQ(server.err(), "");
}

TEST(hostile_clients, a_burst_of_a_thousand_datagrams_is_answered_in_order)
{
    constexpr int burst = 1000;
    server_process server;
    client peer(server.socket_path());
    std::vector<std::string> messages;
    std::vector<std::uint16_t> codes;
    for (int i = 0; i < burst; ++i) {
        messages.push_back(numbered(i, code_of(i)));
        codes.push_back(code_of(i));
    }

    std::vector<std::string> replies;
    std::exception_ptr reader_failure;
    std::thread reader([&] {
        try {
            for (int i = 0; i < burst; ++i)
                replies.push_back(peer.receive());
        } catch (...) {
            reader_failure = std::current_exception();
        }
    });
    // As fast as the socket takes them: send blocks only while full, and
    // gives up after the hang guard.
    timeval guard{60, 0};
    ASSERT_EQ(setsockopt(peer.fd(), SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard), 0);
    for (const auto& m : messages)
        peer.send(m);
    reader.join();
    if (reader_failure)
        std::rethrow_exception(reader_failure);

    EXPECT_EQ(replies, messages);
    EXPECT_EQ(events_of(server.records(), 1), typed_in_turn(codes));
}

// The teardown of a fatal stop unwinds every session wherever it waits;
// under valgrind this is also the run whose exit checks all these paths
// for leaks.
TEST(hostile_clients, a_fatal_stop_tears_down_sessions_in_every_state)
{
    test::server_config config;
    config.faults = "open:13@4";
    server_process server(config);

    client busy(server.socket_path());
    std::string deep = "{\"keycodes\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    std::string oversized = "{\"keycodes\":[30]}" + std::string(20000, ' ');
    for (const std::string& m : {std::string("{\"keycodes\":[30,\"x\"]}"), std::string("{"), deep, std::string(),
                                 std::string("{\"keycodes\":[31]}")})
        ASSERT_EQ(busy.round_trip(m), m);
    ASSERT_EQ(busy.round_trip(oversized).size(), 16384u);

    client half_closed(server.socket_path());
    ASSERT_EQ(half_closed.round_trip(""), "");
    half_closed.shutdown_sending();

    client stalled(server.socket_path());
    ASSERT_EQ(stalled.round_trip(""), "");
    std::string m = numbered(0, 32);
    while (::send(stalled.fd(), m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
    }

    client refused(server.socket_path());
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.err(), std::string("Exception: open /dev/uinput: ") + std::strerror(EACCES) + "\n");
    auto records = server.records();
    for (int device = 1; device <= 3; ++device)
        EXPECT_EQ(count_kind(records, "close", device), 1) << "device " << device;
    EXPECT_EQ(events_of(records, 1), typed_in_turn({31, 30}));
}
