// SPDX-License-Identifier: MIT
#include "evdev.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vm {

// Goes through the codes twice, with value 1 and then 0, and ends each pass with a report. {30}
// gives 1:30:1 0:0:0 1:30:0 0:0:0, in describe's notation. An empty list still gives two reports.
// The timestamps stay 0, which equality ignores.
event_list stroke(const std::vector<unsigned>& codes)
{
    event_list events;
    for (int value : {1, 0}) {
        for (unsigned code : codes)
            events.push_back({EV_KEY, code, value});
        events.push_back({EV_SYN, SYN_REPORT, 0});
    }
    return events;
}

std::string describe(const event_list& events)
{
    std::string text;
    for (const auto& e : events) {
        if (!text.empty())
            text += ' ';
        text += std::to_string(e.type) + ':' + std::to_string(e.code) + ':' + std::to_string(e.value);
    }
    return text.empty() ? "(none)" : text;
}

std::set<std::string> event_nodes_named(const std::string& name)
{
    std::set<std::string> nodes;
    // The unique_ptr closes the directory on every way out, including an exception that the
    // handler below does not catch.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/sys/class/input"), closedir);
    if (!dir)
        throw_errno("opendir /sys/class/input");
    while (dirent* entry = readdir(dir.get())) {
        std::string node = entry->d_name;
        // With start position 0, rfind tests for a prefix: "event3" gives 0 and stays, "input3"
        // gives npos and is skipped.
        if (node.rfind("event", 0) != 0)
            continue;
        // A device may vanish between the listing and the read.
        try {
            // sysfs ends the attribute with a newline, so it is added to the name; the match is
            // exact, not by prefix.
            if (read_file("/sys/class/input/" + node + "/device/name") == name + "\n")
                nodes.insert(node);
        } catch (const std::runtime_error&) {
        }
    }
    return nodes;
}

evdev_device::evdev_device(const std::string& node)
    : event_node(node), fd(::open(("/dev/input/" + node).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
{
    if (fd.get() < 0)
        throw_errno("open /dev/input/" + node);
}

std::string evdev_device::name() const
{
    char text[256] = {};
    // One byte less than the buffer is offered, so the last zero remains and the text is
    // terminated even when the name is cut short.
    if (ioctl(fd.get(), EVIOCGNAME(sizeof text - 1), text) < 0)
        throw_errno("EVIOCGNAME");
    return text;
}

input_id evdev_device::id() const
{
    input_id ids{};
    if (ioctl(fd.get(), EVIOCGID, &ids) < 0)
        throw_errno("EVIOCGID");
    return ids;
}

std::optional<std::string> evdev_device::phys() const
{
    char text[256] = {};
    if (ioctl(fd.get(), EVIOCGPHYS(sizeof text - 1), text) < 0) {
        // The kernel's answer for a device without a physical path; other errors are real failures
        // and throw.
        if (errno == ENOENT)
            return std::nullopt;
        throw_errno("EVIOCGPHYS");
    }
    return std::string(text);
}

namespace {

std::set<unsigned> set_bits(const unsigned char* bytes, std::size_t count)
{
    std::set<unsigned> bits;
    // Bit i sits in byte i / 8 at position i % 8, so code 30 is byte 3, bit 6.
    for (std::size_t i = 0; i < count * 8; ++i)
        if (bytes[i / 8] & (1u << (i % 8)))
            bits.insert(static_cast<unsigned>(i));
    return bits;
}

} // namespace

std::set<unsigned> evdev_device::bits(unsigned type) const
{
    // KEY_MAX is 767, which gives 96 bytes, enough for the key bitmap, the largest one asked for
    // here.
    unsigned char bytes[KEY_MAX / 8 + 1] = {};
    int n = ioctl(fd.get(), EVIOCGBIT(type, sizeof bytes), bytes);
    if (n < 0)
        throw_errno("EVIOCGBIT");
    // On success the ioctl returns the number of bytes it copied, and just those are scanned.
    return set_bits(bytes, static_cast<std::size_t>(n));
}

std::set<unsigned> evdev_device::keys_down() const
{
    unsigned char bytes[KEY_MAX / 8 + 1] = {};
    int n = ioctl(fd.get(), EVIOCGKEY(sizeof bytes), bytes);
    if (n < 0)
        throw_errno("EVIOCGKEY");
    return set_bits(bytes, static_cast<std::size_t>(n));
}

event_list evdev_device::read_now()
{
    event_list events;
    // A vanished device is an error for this caller; errno still holds the ENODEV from the failed
    // read.
    if (!read_available(events))
        throw_errno("read /dev/input/" + event_node);
    return events;
}

bool evdev_device::read_available(event_list& events)
{
    // The kernel's own record layout of this target: 24 bytes on x86_64,
    // 16 on 32-bit ARM.
    input_event records[64];
    // Takes up to 64 records a turn until the queue is empty. Events from earlier turns stay in
    // the list even if a later read fails.
    for (;;) {
        ssize_t n = ::read(fd.get(), records, sizeof records);
        if (n < 0) {
            if (errno == EAGAIN)
                return true;
            if (errno == ENODEV)
                return false;
            throw_errno("read /dev/input/" + event_node);
        }
        // A zero-length read has to throw, since the loop would otherwise spin; a partial record
        // could not be decoded.
        if (n == 0 || n % sizeof(input_event) != 0)
            throw std::runtime_error("read of " + std::to_string(n) + " bytes");
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(input_event)); ++i)
            events.push_back({records[i].type, records[i].code, records[i].value,
                              static_cast<std::uint32_t>(records[i].input_event_sec * 1000000u +
                                                         records[i].input_event_usec)});
    }
}

bool evdev_device::read_until(event_list& events,
                              const std::function<bool(const event_list&)>& done)
{
    auto deadline = std::chrono::steady_clock::now() + hang_guard;
    for (;;) {
        // Reads before polling, so events already queued are tested without a wait, and once more
        // after poll times out.
        event_list more = read_now();
        events.insert(events.end(), more.begin(), more.end());
        if (done(events))
            return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{fd.get(), POLLIN, 0};
        // An interrupted poll just goes round again; the time left is recomputed from the fixed
        // deadline, so signals do not extend it.
        if (poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            throw_errno("poll");
    }
}

int evdev_device::read_error()
{
    input_event record;
    if (::read(fd.get(), &record, sizeof record) >= 0 || errno == EAGAIN)
        return 0;
    return errno;
}

} // namespace vm
