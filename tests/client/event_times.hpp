// SPDX-License-Identifier: MIT
// When the server wrote the events to the fake node: the time stamps it
// puts into every record (the real-time clock, in microseconds).
#pragma once

#include <linux/input.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace test {

inline std::chrono::microseconds time_of(const input_event& e)
{
    return std::chrono::seconds(e.input_event_sec) + std::chrono::microseconds(e.input_event_usec);
}

// The most events whose time stamps lie within one window [t, t + length).
inline std::size_t most_events_within(const std::vector<input_event>& events, std::chrono::microseconds length)
{
    std::size_t most = 0;
    std::size_t first = 0;
    for (std::size_t last = 0; last < events.size(); ++last) {
        while (time_of(events[last]) - time_of(events[first]) >= length)
            ++first;
        most = std::max(most, last - first + 1);
    }
    return most;
}

} // namespace test
