// SPDX-License-Identifier: MIT
// The reading side of an input device, as any program on the machine sees
// it: sysfs for finding it, /dev/input/eventN for its identity and events.
#pragma once

#include "support.hpp"

#include <linux/input.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vm {

struct key_event {
    unsigned type;
    unsigned code;
    int value;
    // The kernel's timestamp in microseconds, modulo 2^32 (differences are
    // right across the wrap; 32 bits keep the record small on ARM). Not part
    // of what equals.
    std::uint32_t microseconds = 0;
    bool operator==(const key_event& other) const
    {
        return type == other.type && code == other.code && value == other.value;
    }
};
using event_list = std::vector<key_event>;

// What a reader sees when enabled, distinct codes are typed in one
// message: the presses, a report, the releases in the same order, a report.
event_list stroke(const std::vector<unsigned>& codes);

// "type:code:value ..." for reports.
std::string describe(const event_list& events);

// The event nodes ("event3") of every input device with that name.
std::set<std::string> event_nodes_named(const std::string& name);

class evdev_device {
public:
    explicit evdev_device(const std::string& node);

    const std::string& node() const { return event_node; }
    int descriptor() const { return fd.get(); }
    std::string name() const;
    input_id id() const;
    // Nothing when the device has no physical path.
    std::optional<std::string> phys() const;
    // The set bits of EVIOCGBIT for that event type (0: the event types).
    std::set<unsigned> bits(unsigned type) const;
    // The key codes that the device reports as held down now.
    std::set<unsigned> keys_down() const;

    // Everything readable right now, without waiting.
    event_list read_now();
    // Reads into events until done(events) holds; false on the hang guard.
    bool read_until(event_list& events, const std::function<bool(const event_list&)>& done);
    // Reads what is readable now into events; false once the device is
    // gone (ENODEV), with everything read before.
    bool read_available(event_list& events);
    // The errno of a read now, 0 when it succeeds or would block. Takes
    // one event when there is one.
    int read_error();

private:
    std::string event_node;
    unique_fd fd;
};

} // namespace vm
