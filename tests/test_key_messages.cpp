// SPDX-License-Identifier: MIT
// Key messages: what each one types on the connection's keyboard.
#include "client.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstring>
#include <memory>
#include <optional>

using test::client;
using test::events_of;
using test::key_event;
using test::server_process;
using test::typed;

namespace {

// Sends key messages to a real server and compares the events in the fake platform's log with the
// codes each message should type. A table of message_case values drives one parameterized test:
// codes holds the expected keys, and nullopt means that the message is rejected. Either way the
// message is echoed, and that echo tells the test that the log can be read. The separate tests
// below start a server of their own, because they inject write faults or look at sizes and time
// stamps.
struct message_case {
    const char* name;
    std::string message;
    std::optional<std::vector<std::uint16_t>> codes; // nullopt: rejected, nothing typed
};

std::ostream& operator<<(std::ostream& out, const message_case& c)
{
    // GoogleTest prints a parameter with this operator when a case fails; the name is readable
    // where a message of 16384 brackets is not.
    return out << c.name;
}

// Arrays inside one another: nested(2) is "[[]]", which counts as two levels.
std::string nested(int depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// The deepest nesting that the server still reads.
constexpr int nesting_bound = 32;

// Lets a table row say in words that nothing may be typed, as opposed to no_keys, which is an
// accepted message with an empty list.
const std::nullopt_t rejected = std::nullopt;
// Accepted, and no key typed. Named, because `{{}}` reads as optional's
// in_place_t constructor to newer compilers.
const std::vector<std::uint16_t> no_keys{};

// One server and one connection for the whole table: each case also shows
// that the messages before it left nothing behind.
class key_message : public ::testing::TestWithParam<message_case> {
protected:
    // GoogleTest treats each instantiation below as a suite of its own, so this runs once for the
    // accepted cases and once for the rejected ones. The client needs the socket path, so the
    // server comes first.
    static void SetUpTestSuite()
    {
        server = std::make_unique<server_process>();
        peer = std::make_unique<client>(server->socket_path());
    }
    static void TearDownTestSuite()
    {
        // The client goes first, while its server still runs; destroying the server then kills the
        // process and removes its directory.
        peer.reset();
        server.reset();
    }
    static std::unique_ptr<server_process> server;
    static std::unique_ptr<client> peer;
};

std::unique_ptr<server_process> key_message::server;
std::unique_ptr<client> key_message::peer;

} // namespace

TEST_P(key_message, types_exactly_what_it_lists_and_is_echoed)
{
    const message_case& c = GetParam();
    // The log grows over the whole suite, so the number of events so far marks where this case's
    // own begin. The suite's single connection is device 1.
    std::size_t before = events_of(server->records(), 1).size();
    // Nothing is polled after this: the echo comes once the message has been handled, so its
    // events are already in the log.
    ASSERT_EQ(peer->round_trip(c.message), c.message);
    auto events = events_of(server->records(), 1);
    std::vector<key_event> written(events.begin() + static_cast<std::ptrdiff_t>(before), events.end());
    if (c.codes)
        EXPECT_EQ(written, typed(*c.codes));
    else
        EXPECT_EQ(written, std::vector<key_event>{});
    // Rejecting a message is silent as well. The server's stderr is kept for the whole suite, so a
    // line caused by one case also fails those after it.
    EXPECT_EQ(server->err(), "");
}

// The outer braces of an expected value make the optional, the inner ones the list of codes. The
// nesting case uses nested(31), because the enclosing object is itself a level: 1 + 31 = 32, just
// at the bound. Brackets inside strings are no levels, so a hundred of them pass. Of two members
// with the same name the first one counts. The lambda turns each case name into a test name, so
// names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    accepted, key_message,
    ::testing::Values(
        message_case{"worked_example", R"({"keycodes": [42, 30]})", {{42, 30}}},
        message_case{"empty_array", R"({"keycodes":[]})", no_keys},
        message_case{"empty_object", R"({"keycodes":{}})", no_keys},
        message_case{"number_scalar", R"({"keycodes":30})", no_keys},
        message_case{"string_scalar", R"({"keycodes":"30"})", no_keys},
        message_case{"repeated_code", R"({"keycodes":[30,30]})", {{30, 30}}},
        message_case{"strings_with_white_space", R"({"keycodes":["30"," 31","32 "]})", {{30, 31, 32}}},
        message_case{"object_values_in_order", R"({"keycodes":{"x":42,"y":30}})", {{42, 30}}},
        message_case{"sign_and_leading_zeros", R"({"keycodes":["+30","030"]})", {{30, 30}}},
        message_case{"code_zero", R"({"keycodes":[0]})", {{0}}},
        message_case{"largest_code", R"({"keycodes":[65535]})", {{65535}}},
        message_case{"first_of_duplicate_members", R"({"keycodes":[30],"keycodes":[31]})", {{30}}},
        message_case{"other_members_ignored", R"({"keycodes":[30],"other":1})", {{30}}},
        message_case{"trailing_line_feed", "{\"keycodes\":[30]}\n", {{30}}},
        message_case{"byte_order_mark", "\xEF\xBB\xBF{\"keycodes\":[30]}", {{30}}},
        message_case{"white_space_around", " \t\r\n{\"keycodes\":[30]} \t\r\n", {{30}}},
        message_case{"escaped_string", R"({"keycodes":["\u0033\u0030"]})", {{30}}},
        message_case{"nesting_at_the_bound", R"({"keycodes":[30],"x":)" + nested(nesting_bound - 1) + "}", {{30}}},
        message_case{"brackets_inside_strings", R"({"keycodes":[30],"s":")" + std::string(100, '[') + "\"}", {{30}}},
        message_case{"escaped_quote_then_brackets", R"({"keycodes":[30],"s":"\")" + std::string(100, '{') + "\"}",
                     {{30}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A message is rejected as a whole: in [30,"30x"] not even the valid 30 is typed. Codes end at
// 65535, so 65536 fails, and 30.0 and 3e1 fail although they equal 30. One level more than the
// accepted nesting case, 1 + 32 = 33, is too deep. The trailing NUL needs the explicit length 18,
// 17 characters and the NUL, since a plain literal would end before it.
INSTANTIATE_TEST_SUITE_P(
    rejected, key_message,
    ::testing::Values(
        message_case{"bad_code_after_good_one", R"({"keycodes":[30,"30x"]})", rejected},
        message_case{"decimal_point", R"({"keycodes":[30.0]})", rejected},
        message_case{"exponent", R"({"keycodes":[3e1]})", rejected},
        message_case{"hexadecimal", R"({"keycodes":["0x1E"]})", rejected},
        message_case{"too_large", R"({"keycodes":[65536]})", rejected},
        message_case{"true", R"({"keycodes":[true]})", rejected},
        message_case{"null", R"({"keycodes":[null]})", rejected},
        message_case{"nested_array", R"({"keycodes":[[30]]})", rejected},
        message_case{"empty_string", R"({"keycodes":[""]})", rejected},
        message_case{"letter_case_of_member", R"({"Keycodes":[30]})", rejected},
        message_case{"other_member_only", R"({"codes":[30]})", rejected},
        message_case{"top_level_array", "[30]", rejected},
        message_case{"top_level_number", "30", rejected},
        message_case{"white_space_only", " \n\t ", rejected},
        message_case{"not_json", "hello", rejected},
        message_case{"unterminated", R"({"keycodes":[30])", rejected},
        message_case{"text_after_the_value", R"({"keycodes":[30]} x)", rejected},
        message_case{"trailing_nul", std::string("{\"keycodes\":[30]}\0", 18), rejected},
        message_case{"nesting_past_the_bound", R"({"keycodes":[30],"x":)" + nested(nesting_bound) + "}", rejected},
        message_case{"deepest_datagram", std::string(16384, '['), rejected},
        message_case{"deep_objects", std::string(8192, '{') + std::string(8192, '}'), rejected},
        message_case{"deep_nesting_inside_keycodes", R"({"keycodes":)" + nested(5000) + "}", rejected}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(key_message_size, the_largest_message_types_every_code)
{
    server_process server;
    client peer(server.socket_path());
    std::string message = "{\"keycodes\":[";
    std::vector<std::uint16_t> codes;
    // The server cuts a datagram at 16384 bytes, and a cut message would lose its closing
    // brackets. Two bytes are kept for them. The text starts at 13 bytes, grows to 15 with the
    // first code and by 3 with each later one, and stops at 16380, so the message has 16382 bytes
    // and 5456 codes.
    while (message.size() + 4 <= 16384 - 2) {
        // The first code has no comma and a different value. The text is extended before the list,
        // so that both lines see the same empty state.
        message += codes.empty() ? "30" : ",31";
        codes.push_back(codes.empty() ? 30 : 31);
    }
    message += "]}";
    ASSERT_LE(message.size(), 16384u);
    EXPECT_EQ(peer.round_trip(message), message);
    EXPECT_EQ(events_of(server.records(), 1), typed(codes));
}

TEST(key_message_events, every_record_is_stamped_just_before_its_write)
{
    server_process server;
    client peer(server.socket_path());
    timeval start;
    // The two clock readings enclose the round trip, so each stamp must lie between them.
    gettimeofday(&start, nullptr);
    ASSERT_EQ(peer.round_trip(R"({"keycodes":[42,30]})"), R"({"keycodes":[42,30]})");
    timeval end;
    gettimeofday(&end, nullptr);
    auto events = test::raw_events_of(server.records(), 1);
    // Two codes make six events. Without this check an empty log would pass the loop below.
    ASSERT_EQ(events.size(), 6u);
    double previous = start.tv_sec + start.tv_usec / 1e6;
    for (const auto& e : events) {
        double stamp = static_cast<double>(e.input_event_sec) + static_cast<double>(e.input_event_usec) / 1e6;
        EXPECT_GE(stamp, previous);
        EXPECT_LE(stamp, end.tv_sec + end.tv_usec / 1e6);
        // Each stamp becomes the lower limit for the next one, which also proves that they never
        // run backwards; equal stamps are allowed.
        previous = stamp;
    }
}

TEST(key_message_events, failed_writes_are_reported_one_line_each_and_the_sequence_goes_on)
{
    test::server_config config;
    // With no position given, each event write fails. Error 5 is EIO on Linux, the text expected
    // below.
    config.faults = "event_write:5";
    server_process server(config);
    client peer(server.socket_path());
    ASSERT_EQ(peer.round_trip(R"({"keycodes":[42,30]})"), R"({"keycodes":[42,30]})");
    std::string line = std::string(std::strerror(EIO)) + "\n";
    std::string six_lines;
    for (int i = 0; i < 6; ++i)
        six_lines += line;
    EXPECT_EQ(server.err(), six_lines);
    // Failed writes are logged too: six for the two codes, and one other write on the device that
    // the fault does not hit, as stderr has only six lines.
    EXPECT_EQ(test::count_kind(server.records(), "write", 1), 1 + 6);
    // The connection goes on as before.
    EXPECT_EQ(peer.round_trip("{}"), "{}");
}

TEST(key_message_events, one_failed_write_loses_only_its_own_record)
{
    test::server_config config;
    // Here only the second event write fails, with the same error.
    config.faults = "event_write=2:5";
    server_process server(config);
    client peer(server.socket_path());
    ASSERT_EQ(peer.round_trip(R"({"keycodes":[42,30]})"), R"({"keycodes":[42,30]})");
    EXPECT_EQ(server.err(), std::string(std::strerror(EIO)) + "\n");
    auto expected = typed({42, 30});
    // The second event has index 1. All the others must still be there in their order.
    expected.erase(expected.begin() + 1);
    EXPECT_EQ(events_of(server.records(), 1), expected);
}

TEST(key_message_events, deep_nesting_leaves_the_connection_typing)
{
    server_process server;
    client peer(server.socket_path());
    // As many open brackets as one datagram can carry, none of them closed. The server must
    // survive reading them and then type the next message on the same connection.
    std::string deepest(16384, '[');
    EXPECT_EQ(peer.round_trip(deepest), deepest);
    EXPECT_EQ(peer.round_trip(R"({"keycodes":[2]})"), R"({"keycodes":[2]})");
    EXPECT_EQ(events_of(server.records(), 1), typed({2}));
    EXPECT_TRUE(server.running());
}
