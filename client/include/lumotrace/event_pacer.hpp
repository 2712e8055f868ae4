// SPDX-License-Identifier: MIT
// Spaces key messages so that a program reading the keyboard at a fixed
// period never finds more events waiting than its buffer holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace lumotrace {

// evdev keeps 64 events per reader of this keyboard, and one of them must
// stay free. A desktop reads once a frame (16 ms), and a busy one misses
// frames: when no three frames carry more than 63 events, a reader that
// reads every frame loses nothing while it misses two in a row, and one that
// reads every other frame (32 ms) nothing while it wakes a frame late.
inline constexpr std::size_t reader_buffer_events = 63;
inline constexpr std::chrono::milliseconds reader_period{16};
inline constexpr std::chrono::milliseconds pacing_window = 3 * reader_period;

class event_pacer {
public:
    using clock = std::chrono::steady_clock;

    explicit event_pacer(std::size_t capacity = reader_buffer_events,
                         clock::duration window = pacing_window);

    // The earliest time from which a message of this many events may be sent.
    // The server writes a message's events between its sending and its echo,
    // so a window can only hold the events of messages echoed within it: the
    // message may go once those echoed in the last window plus its own fit.
    // A message larger than the capacity on its own waits for an empty window.
    clock::time_point earliest_send(std::size_t events, clock::time_point now) const;

    // Records the echo of a message of this many events.
    void echoed(std::size_t events, clock::time_point at);

private:
    struct echo {
        clock::time_point at;
        std::size_t events;
    };

    std::size_t capacity;
    clock::duration window;
    std::deque<echo> recent; // oldest first, within the last window
    std::size_t recent_events = 0;
};

} // namespace lumotrace
