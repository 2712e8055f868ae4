// SPDX-License-Identifier: MIT
#include "lumotrace/event_pacer.hpp"

#include <algorithm>

namespace lumotrace {

event_pacer::event_pacer(std::size_t capacity, clock::duration window) : capacity(capacity), window(window) {}

event_pacer::clock::time_point event_pacer::earliest_send(std::size_t events, clock::time_point now) const
{
    std::size_t room_needed = std::min(events, capacity);
    std::size_t held = recent_events;
    clock::time_point earliest = now;
    // Until enough of the oldest echoes have left the window.
    for (const echo& e : recent) {
        if (held + room_needed <= capacity)
            break;
        earliest = std::max(earliest, e.at + window);
        held -= e.events;
    }
    return earliest;
}

void event_pacer::echoed(std::size_t events, clock::time_point at)
{
    while (!recent.empty() && recent.front().at + window <= at) {
        recent_events -= recent.front().events;
        recent.pop_front();
    }
    recent.push_back({at, events});
    recent_events += events;
}

} // namespace lumotrace
