// SPDX-License-Identifier: MIT
// Reads the fake platform layer's records and decodes the device's events.
#pragma once

#include <linux/input.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace test {

struct record {
    std::string kind;                // udev_new, lookup, open, ioctl, write, close, ...
    int device = 0;                  // 0 for records of no device
    std::vector<std::string> fields; // the rest of the line
};

struct key_event {
    std::uint16_t type;
    std::uint16_t code;
    std::int32_t value;
    bool operator==(const key_event& o) const { return type == o.type && code == o.code && value == o.value; }
};

inline void PrintTo(const key_event& e, std::ostream* out)
{
    *out << "(" << e.type << "," << e.code << "," << e.value << ")";
}

std::vector<record> parse_records(const std::string& log);

// The bytes of a write record.
std::string write_bytes(const record& r);

// The ioctl requests and arguments made on one device, in order.
struct ioctl_call {
    unsigned long request;
    unsigned long arg;
    bool operator==(const ioctl_call& o) const { return request == o.request && arg == o.arg; }
};
std::vector<ioctl_call> ioctls_of(const std::vector<record>& records, int device);

// The input_event records written to one device after its creation, decoded
// with this target's own layout.
std::vector<key_event> events_of(const std::vector<record>& records, int device);

// Whole-record views.
std::vector<input_event> raw_events_of(const std::vector<record>& records, int device);

int count_kind(const std::vector<record>& records, const std::string& kind, int device = -1);

// The expected events for a message that types the given codes.
std::vector<key_event> typed(const std::vector<std::uint16_t>& codes);
// The same for messages in a row, one list of codes each.
using strokes = std::vector<std::vector<std::uint16_t>>;
std::vector<key_event> typed_messages(const strokes& messages);

std::string describe(const std::vector<key_event>& events);

} // namespace test
