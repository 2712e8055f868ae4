// SPDX-License-Identifier: MIT
#include "platform_log.hpp"

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace test {

// Turns the fake platform's text log into records, and the records into the key events that one
// device received. parse_records comes first, since the other readers work on its list. events_of
// builds on raw_events_of, which decodes the hex through write_bytes; typed and typed_messages
// build expected events in the same form, so a test can compare the lists directly.
std::vector<record> parse_records(const std::string& log)
{
    std::vector<record> records;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        // "ioctl 2 5501 0 0" gives kind "ioctl", device 2 and the fields "5501", "0", "0".
        std::istringstream words(line);
        record r;
        words >> r.kind;
        std::string word;
        bool first = true;
        while (words >> word) {
            // Every record but udev_new and udev_unref names its device first.
            if (first && r.kind != "udev_new" && r.kind != "udev_unref")
                r.device = std::stoi(word);
            else
                r.fields.push_back(word);
            first = false;
        }
        records.push_back(r);
    }
    return records;
}

std::string write_bytes(const record& r)
{
    // write k LENGTH HEX RESULT: a zero-length write has no HEX field.
    if (r.fields.size() < 3)
        return {};
    const std::string& hex = r.fields[1];
    std::string bytes;
    // Two hex digits make one byte: "2a" becomes 0x2A. An odd digit at the end is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The request is logged in hex and the argument in decimal, hence the two bases.
std::vector<ioctl_call> ioctls_of(const std::vector<record>& records, int device)
{
    std::vector<ioctl_call> calls;
    for (const auto& r : records)
        if (r.kind == "ioctl" && r.device == device)
            calls.push_back({std::stoul(r.fields.at(0), nullptr, 16), std::stoul(r.fields.at(1))});
    return calls;
}

std::vector<input_event> raw_events_of(const std::vector<record>& records, int device)
{
    std::vector<input_event> events;
    // Becomes true at the device's first successful 0x5501 request and stays so; writes logged
    // before it are not events and are skipped.
    bool created = false;
    for (const auto& r : records) {
        if (r.device != device)
            continue;
        if (r.kind == "ioctl" && std::stoul(r.fields.at(0), nullptr, 16) == 0x5501 && r.fields.at(2) == "0")
            created = true;
        // Only writes that succeeded reached the device.
        if (r.kind != "write" || !created || r.fields.size() < 3 || r.fields[2][0] == '-')
            continue;
        // Each write must hold exactly one input_event; two in one write would throw, as would a
        // short one.
        std::string bytes = write_bytes(r);
        if (bytes.size() != sizeof(input_event))
            throw std::runtime_error("event write of " + std::to_string(bytes.size()) + " bytes");
        input_event event;
        std::memcpy(&event, bytes.data(), sizeof event);
        events.push_back(event);
    }
    return events;
}

// Drops the timestamps, so that the result can be compared with expected events.
std::vector<key_event> events_of(const std::vector<record>& records, int device)
{
    std::vector<key_event> events;
    for (const auto& e : raw_events_of(records, device))
        events.push_back({e.type, e.code, e.value});
    return events;
}

// A negative device counts the records of every device.
int count_kind(const std::vector<record>& records, const std::string& kind, int device)
{
    int count = 0;
    for (const auto& r : records)
        if (r.kind == kind && (device < 0 || r.device == device))
            ++count;
    return count;
}

// All presses, a report, all releases in the same order, a report: {42, 30} gives six events.
std::vector<key_event> typed(const std::vector<std::uint16_t>& codes)
{
    std::vector<key_event> events;
    for (std::int32_t value : {1, 0}) {
        for (auto code : codes)
            events.push_back({EV_KEY, code, value});
        events.push_back({EV_SYN, SYN_REPORT, 0});
    }
    return events;
}

// Each message ends with its own releases, so {{30}, {30}} is two separate keystrokes.
std::vector<key_event> typed_messages(const strokes& messages)
{
    std::vector<key_event> events;
    for (const auto& codes : messages) {
        auto one = typed(codes);
        events.insert(events.end(), one.begin(), one.end());
    }
    return events;
}

std::string describe(const std::vector<key_event>& events)
{
    std::ostringstream text;
    for (const auto& e : events)
        text << "(" << e.type << "," << e.code << "," << e.value << ")";
    return text.str();
}

} // namespace test
