// SPDX-License-Identifier: MIT
// Runs lumotrace-type and reads the keyboard that its connection makes, as a
// desktop reads it: from the moment the device appears until it is removed,
// whenever events are ready or only once a frame.
#pragma once

#include "evdev.hpp"
#include "support.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vm {

// The name of every keyboard the server makes.
inline const std::string keyboard_name = "lumotrace-keyboard";
// How often a desktop reads its keyboards: once a frame at 60 Hz.
inline constexpr std::chrono::milliseconds frame{16};

// A text for the console, quoted: UTF-8 as it is (the log is read as
// UTF-8), control characters escaped, cut at a character after 80 bytes.
std::string shown(const std::string& text);

// The one device named like the server's keyboard that is not in before;
// nothing while there is none.
std::optional<std::string> added_keyboard(const std::set<std::string>& before);

// Reads until the device is gone, so that its number is free again before
// the next run looks for its own.
void drain_until_gone(evdev_device& device);

// How a run of the command ended and what a reader of its keyboard got.
struct reading {
    std::optional<int> status; // the command's; nothing past the hang guard
    std::string err;           // its standard error
    event_list events;
    int drops = 0;           // SYN_DROPPED records
    int reads = 0;           // reads that returned events
    std::size_t fullest = 0; // the most events one read returned
    // Between two reads once events came, and from the first events read to
    // the removal.
    std::chrono::microseconds longest_gap{};
    std::chrono::milliseconds active{};

    // The command's status and standard error, for reports.
    std::string outcome() const;
    bool clean() const { return status == 0 && err.empty(); }
};

// Given everything read so far, writes to the command's standard input:
// once with nothing at the start, then after every read that got events.
using input_feeder = std::function<void(const event_list&, child_process&)>;

// Runs the command and reads its keyboard from the moment it appears until
// it is removed: whenever events are ready, or, with a period, only once a
// period, as a desktop reads once a frame. With a feeder, the command's
// standard input is a pipe that the feeder writes.
reading type_and_read(const std::string& command, const std::string& socket,
                      const std::vector<std::string>& arguments,
                      std::optional<std::chrono::milliseconds> period = std::nullopt,
                      const input_feeder& feed = nullptr);

// The most events that the kernel stamped within one period: what a reader
// whose reads are that far apart may find waiting at worst.
std::size_t densest_period(const event_list& events, std::chrono::milliseconds period = frame);

} // namespace vm
