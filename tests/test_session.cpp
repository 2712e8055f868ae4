// SPDX-License-Identifier: MIT
// The connection: framing, the echo rule and how a connection ends.
#include "client.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <cstring>

using test::client;
using test::count_kind;
using test::events_of;
using test::record;
using test::server_process;
using test::typed;

namespace {

// Waits for the record instead of reading once, as the server notices a client's end in its own
// time. Exactly one close is asked for, so a device closed twice doesn't pass.
bool device_closed(const server_process& server, int device)
{
    return server.wait_for_records([&](const std::vector<record>& r) { return count_kind(r, "close", device) == 1; });
}

} // namespace

TEST(echo, every_datagram_comes_back_as_far_as_it_was_taken)
{
    server_process server;
    client peer(server.socket_path());
    // The longest datagram echoed whole; the longer cases below come back cut to these 16384
    // bytes.
    std::string full(16384, 'a');
    // The length is given because the text holds zero bytes: 17 for the message and 4 after it.
    // Those four also keep it from being typed, as the last check of this test shows.
    std::string with_nuls("{\"keycodes\":[30]}\0\0x\0", 21);
    struct {
        const char* name;
        std::string sent;
        std::string echoed;
    } cases[] = {
        {"largest datagram", full, full},
        {"one byte too long", full + "b", full},
        {"far too long", full + std::string(40000, 'c'), full},
        {"empty", "", ""},
        {"bytes of value zero", with_nuls, with_nuls},
        {"a key message", "{\"keycodes\":[42,30]}", "{\"keycodes\":[42,30]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one connection, so the cut-off rest of a long datagram would show up as
        // a wrong reply to the next case.
        EXPECT_EQ(peer.round_trip(c.sent), c.echoed);
    }
    // Only the key message typed anything.
    EXPECT_EQ(events_of(server.records(), 1), typed({42, 30}));
}

TEST(echo, datagrams_sent_before_any_reply_are_typed_and_answered_in_order)
{
    server_process server;
    client peer(server.socket_path());
    std::vector<std::string> messages;
    // Ten different codes, so that a swapped or lost message shows in both the replies and the
    // events.
    for (int code = 2; code <= 11; ++code)
        messages.push_back("{\"keycodes\":[" + std::to_string(code) + "]}");
    for (const auto& m : messages)
        peer.send(m);
    for (const auto& m : messages)
        EXPECT_EQ(peer.receive(), m);

    std::vector<test::key_event> expected;
    // One typed() per code: the events of each message must be complete before those of the next
    // begin.
    for (std::uint16_t code = 2; code <= 11; ++code)
        for (const auto& e : typed({code}))
            expected.push_back(e);
    EXPECT_EQ(events_of(server.records(), 1), expected);
}

TEST(connections, two_clients_each_get_their_own_keyboard_and_replies)
{
    server_process server;
    client first(server.socket_path());
    // The finished round trip settles the numbering before the second client connects: this
    // keyboard is device 1, the other device 2.
    EXPECT_EQ(first.round_trip(""), "");
    client second(server.socket_path());
    EXPECT_EQ(second.round_trip(""), "");

    first.send("{\"keycodes\":[16]}");
    second.send("{\"keycodes\":[17]}");
    // Read in the opposite order of sending, so neither reply may depend on the other client's
    // being fetched first.
    EXPECT_EQ(second.receive(), "{\"keycodes\":[17]}");
    EXPECT_EQ(first.receive(), "{\"keycodes\":[16]}");

    auto records = server.records();
    EXPECT_EQ(count_kind(records, "open"), 2);
    EXPECT_EQ(events_of(records, 1), typed({16}));
    EXPECT_EQ(events_of(records, 2), typed({17}));
}

TEST(connections, a_client_that_goes_away_ends_only_its_own_session)
{
    server_process server;
    client stays(server.socket_path());
    EXPECT_EQ(stays.round_trip(""), "");
    {
        client leaves(server.socket_path());
        EXPECT_EQ(leaves.round_trip("{\"keycodes\":[1]}"), "{\"keycodes\":[1]}");
    }
    // Device 2 belongs to the client whose scope has just ended. The checks below rely on its
    // session being over.
    ASSERT_TRUE(device_closed(server, 2));
    // The peer's end reads as an empty datagram; the empty reply then fails.
    EXPECT_EQ(server.err(), std::string(std::strerror(EPIPE)) + "\n");
    EXPECT_EQ(count_kind(server.records(), "close", 1), 0);

    EXPECT_EQ(stays.round_trip("{\"keycodes\":[2]}"), "{\"keycodes\":[2]}");
    // The server must still accept clients after a session has ended with an error.
    client next(server.socket_path());
    EXPECT_EQ(next.round_trip("z"), "z");
    EXPECT_EQ(events_of(server.records(), 1), typed({2}));
}
