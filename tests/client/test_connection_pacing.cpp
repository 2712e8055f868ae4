// SPDX-License-Identifier: MIT
// Pacing: the pacer's arithmetic, and the time stamps of the real server's
// writes on the fake layer, which show what a reader of the keyboard would
// have found between two reads.
#include "event_times.hpp"

#include "client.hpp"
#include "platform_log.hpp"
#include "server_process.hpp"

#include "lumotrace/connection.hpp"
#include "lumotrace/event_pacer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using lumotrace::event_pacer;
using lumotrace::key_message;
using clock_point = event_pacer::clock::time_point;

// The pacer is handed every time it needs, so these cases use no real clock and all times are
// offsets from this point.
const clock_point start{};

TEST(event_pacer, lets_messages_go_while_the_window_has_room)
{
    struct pacing_case {
        const char* what;
        // Listed from the oldest to the newest, as a connection would report them.
        std::vector<std::pair<std::chrono::microseconds, std::size_t>> echoes; // time, events
        std::size_t next_events;
        std::chrono::microseconds now;
        std::chrono::microseconds earliest;
    };
    // With the defaults 63 events fit into 48 ms. Seven messages of 8 events make 56: another 8
    // would make 64 and must wait until the echo at 0 leaves at 48000 us, while 4 more make 60 and
    // go at once. With two echoes of 30, a message of 40 needs both gone, so the later one
    // decides: 1000 + 48000 = 49000 us. An echo exactly 48 ms old no longer counts.
    const pacing_case cases[] = {
        {"nothing echoed yet", {}, 8, 0us, 0us},
        {"seven 8-event messages leave room for 7 events only", {{0us, 8}, {100us, 8}, {200us, 8}, {300us, 8},
                                                                 {400us, 8}, {500us, 8}, {600us, 8}},
         8, 700us, 48000us},
        {"seven 8-event messages and a 4-event one fit", {{0us, 8}, {100us, 8}, {200us, 8}, {300us, 8},
                                                          {400us, 8}, {500us, 8}, {600us, 8}},
         4, 700us, 700us},
        {"fifteen 4-event messages make 60: the sixteenth waits", {{0us, 4}, {10us, 4}, {20us, 4}, {30us, 4},
                                                                   {40us, 4}, {50us, 4}, {60us, 4}, {70us, 4},
                                                                   {80us, 4}, {90us, 4}, {100us, 4}, {110us, 4},
                                                                   {120us, 4}, {130us, 4}, {140us, 4}},
         4, 150us, 48000us},
        {"the oldest echoes leave the window one by one", {{0us, 30}, {1000us, 30}}, 30, 2000us, 48000us},
        {"two must leave for a large message", {{0us, 30}, {1000us, 30}}, 40, 2000us, 49000us},
        {"an echo 32 ms old still counts", {{0us, 60}}, 8, 32000us, 48000us},
        {"an echo older than the window counts no more", {{0us, 60}}, 8, 48000us, 48000us},
        {"an echo just inside the window still counts", {{1us, 60}}, 8, 48000us, 48001us},
        {"a message beyond the capacity waits for an empty window", {{0us, 4}, {5000us, 4}}, 100, 6000us, 53000us},
        {"a message beyond the capacity goes at once into an empty one", {}, 100, 3000us, 3000us},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        event_pacer pacer;
        for (const auto& [at, events] : c.echoes)
            pacer.echoed(events, start + at);
        EXPECT_EQ(pacer.earliest_send(c.next_events, start + c.now) - start, c.earliest);
    }
}

TEST(event_pacer, forgets_echoes_that_have_left_the_window)
{
    // Small numbers show the edge: at 21 ms the echo at 0 has left and 2 events remain. 2 + 8
    // fills the 10 exactly and may go; 2 + 9 is one too many and waits until 20 + 16 = 36 ms.
    event_pacer pacer(10, 16ms);
    pacer.echoed(10, start);
    pacer.echoed(2, start + 20ms);
    // Only the second echo is within the window before the third message.
    EXPECT_EQ(pacer.earliest_send(8, start + 21ms), start + 21ms);
    EXPECT_EQ(pacer.earliest_send(9, start + 21ms), start + 36ms);
}

// The keyboard of the typing connection: the probe that made sure the
// server listens had the first.
constexpr int typing_device = 2;

class paced_typing : public testing::Test {
protected:
    // Members are built before this body runs, so the server is already up when the probe connects
    // and takes device 1.
    paced_typing()
    {
        test::client probe(server.socket_path());
        probe.close();
    }

    std::vector<input_event> events_written(int device = typing_device)
    {
        return test::raw_events_of(server.records(), device);
    }

    test::server_process server;
};

TEST_F(paced_typing, no_48_ms_hold_more_than_63_events_at_the_defaults)
{
    // Shift+AltGr+key, the largest message a character makes, and a plain
    // letter, the smallest and so the most messages a window lets through.
    // Three frames without overflow is the margin for a reader that misses
    // frames; two reader periods (32 ms) lie within them.
    struct message_case {
        const char* name;
        key_message message;
    };
    const message_case cases[] = {
        {"shifted", {42, 100, 30}},
        {"plain", {30}},
    };
    // Goes up with each case, as each new connection gets a keyboard of its own on the same
    // server.
    int device = typing_device;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 300 messages make 2400 events shifted and 1200 plain, many times the 63 of one window,
        // so the pacer has to hold messages back.
        const std::vector<key_message> text(300, c.message);
        lumotrace::connection keyboard(server.socket_path());
        keyboard.type(text);
        keyboard.finish();

        std::vector<input_event> events = events_written(device);
        // Comes first because a short recording would make the later comparisons confusing, and an
        // empty one has no front or back.
        ASSERT_EQ(events.size(), text.size() * lumotrace::event_count(c.message));
        std::vector<test::key_event> expected;
        for (std::size_t i = 0; i < text.size(); ++i)
            for (const auto& e : test::typed(c.message))
                expected.push_back(e);
        EXPECT_EQ(test::events_of(server.records(), device), expected);
        // Looks at the server's own time stamps, so it judges when events were written and not
        // when the client sent them.
        EXPECT_LE(test::most_events_within(events, lumotrace::pacing_window), lumotrace::reader_buffer_events);
        // Figures for the documentation, not checks.
        const std::string name = c.name;
        auto span = test::time_of(events.back()) - test::time_of(events.front());
        // The span is in microseconds, hence the factor of a million: 300 messages over 3 s would
        // give 100.
        RecordProperty(name + "_characters_per_second",
                       static_cast<int>(text.size() * 1000000 / static_cast<std::size_t>(span.count())));
        RecordProperty(name + "_most_in_32_ms",
                       static_cast<int>(test::most_events_within(events, 2 * lumotrace::reader_period)));
        RecordProperty(name + "_most_in_48_ms",
                       static_cast<int>(test::most_events_within(events, lumotrace::pacing_window)));
        ++device;
    }
}

TEST_F(paced_typing, a_fixed_delay_separates_the_messages_events)
{
    lumotrace::typing_options options;
    options.wait_after_connect = 0ms;
    options.linger = 0ms;
    options.delay = 20ms;
    lumotrace::connection keyboard(server.socket_path(), options);
    keyboard.type(std::vector<key_message>(5, key_message{30}));
    keyboard.finish();

    std::vector<input_event> events = events_written();
    ASSERT_EQ(events.size(), 5u * 4);
    // Each message makes 4 events, so next is the first event of a message and next - 1 the last
    // of the one before: 4 against 3, then 8 against 7.
    for (std::size_t next = 4; next < events.size(); next += 4) {
        SCOPED_TRACE(next / 4);
        EXPECT_GE(test::time_of(events[next]) - test::time_of(events[next - 1]), 20ms);
    }
}

TEST_F(paced_typing, the_first_message_waits_after_connecting)
{
    lumotrace::typing_options options;
    options.wait_after_connect = 300ms;
    // Without this the 300 ms would be only an upper bound, which a keyboard found ready earlier
    // could cut short.
    options.fixed_wait = true;
    options.linger = 0ms;
    // The wall clock, because the events' time stamps count from the epoch too; a steady clock
    // could not be compared with them. It is read before connecting, so the wait cannot come out
    // too short.
    auto before = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    lumotrace::connection keyboard(server.socket_path(), options);
    keyboard.type({{30}});
    keyboard.finish();

    std::vector<input_event> events = events_written();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_GE(test::time_of(events.front()) - before, 300ms);
}

} // namespace
