// SPDX-License-Identifier: MIT
#include "typing_reader.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vm {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Real-time priority for the reader while it lives, as a compositor reads
// its keyboards ahead of ordinary programs: a period reader that wakes on
// time reads before the command or the server run again, so a late read can
// only come from the emulator's own stalls, in which nothing is typed
// either.
class reader_priority {
public:
    // 0 means the calling thread. Real-time scheduling needs privilege; a refusal throws, since
    // the timing figures would mean little without it.
    reader_priority()
    {
        sched_param high{};
        high.sched_priority = 50;
        if (sched_setscheduler(0, SCHED_FIFO, &high) < 0)
            throw_errno("sched_setscheduler SCHED_FIFO");
    }
    ~reader_priority()
    {
        // SCHED_OTHER accepts only priority 0, which the zeroed struct holds.
        sched_param normal{};
        sched_setscheduler(0, SCHED_OTHER, &normal);
    }
    reader_priority(const reader_priority&) = delete;
    reader_priority& operator=(const reader_priority&) = delete;
};

} // namespace

std::string shown(const std::string& text)
{
    std::string out = "\"";
    std::size_t i = 0;
    // Past 80 bytes the cut waits for a byte that does not continue a UTF-8 character. With a
    // two-byte "ü" at bytes 79 and 80, the loop takes both and stops at 81.
    for (; i < text.size() && !(i >= 80 && (text[i] & 0xc0) != 0x80); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c == 0x7f)
            out += printable(std::string(1, static_cast<char>(c)));
        else
            out += static_cast<char>(c);
    }
    out += "\"";
    if (i < text.size())
        out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}

// before must be taken before the connection that creates the keyboard. Both sets are sorted, as
// set_difference requires. Two new devices throw, since nothing tells which one is meant.
std::optional<std::string> added_keyboard(const std::set<std::string>& before)
{
    std::set<std::string> now = event_nodes_named(keyboard_name);
    std::vector<std::string> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
    if (added.size() > 1)
        throw std::runtime_error(std::to_string(added.size()) + " new devices named " + keyboard_name);
    if (added.empty())
        return std::nullopt;
    return added.front();
}

void drain_until_gone(evdev_device& device)
{
    event_list ignored;
    auto deadline = steady_clock::now() + hang_guard;
    // The events are discarded; what counts is the false that ends the loop. A keyboard still
    // present could slip into the next caller's before set.
    while (device.read_available(ignored)) {
        if (steady_clock::now() > deadline)
            throw std::runtime_error("/dev/input/" + device.node() + " stays after its connection closed");
        std::this_thread::sleep_for(1ms);
    }
}

std::string reading::outcome() const
{
    // "none" stands for a command that had not exited when the hang guard passed.
    return "status " + (status ? std::to_string(*status) : std::string("none")) +
           (err.empty() ? "" : ", stderr " + shown(err));
}

// Starts the command, finds the keyboard that appears, and reads it until it is gone. With a
// period it reads at fixed times, without one as soon as events arrive.
reading type_and_read(const std::string& command, const std::string& socket,
                      const std::vector<std::string>& arguments, std::optional<milliseconds> period,
                      const input_feeder& feed)
{
    std::vector<std::string> argv = {command, "--socket", socket};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Taken before the command starts, so that its keyboard is sure to count as new.
    std::set<std::string> before = event_nodes_named(keyboard_name);
    child_process typist(argv, {"PATH=/bin:/usr/local/bin"}, "/tmp/typing/command", bool(feed));
    // The empty list marks the start, before any event; check_standard_input writes its first line
    // on it.
    if (feed)
        feed({}, typist);
    // After the fork: the command keeps the ordinary policy.
    reader_priority priority;

    std::optional<evdev_device> device;
    auto deadline = steady_clock::now() + hang_guard;
    while (!device) {
        // Sampled before the search: a keyboard that appears just before the command ends is then
        // still looked for once more.
        bool ended = !typist.running();
        if (std::optional<std::string> node = added_keyboard(before)) {
            // The node may follow its sysfs entry a moment later.
            try {
                device.emplace(*node);
                // Timestamps on the clock that the reader's own waits use.
                int clock = CLOCK_MONOTONIC;
                if (ioctl(device->descriptor(), EVIOCSCLOCKID, &clock) < 0)
                    throw_errno("EVIOCSCLOCKID");
            } catch (const std::system_error& e) {
                // The failed emplace leaves device empty, so the loop tries again after a
                // millisecond.
                if (e.code().value() != ENOENT)
                    throw;
            }
        }
        if (!device && (ended || steady_clock::now() > deadline)) {
            reading failed;
            failed.status = typist.wait_exit();
            failed.err = typist.err();
            throw std::runtime_error("no keyboard appeared; " + failed.outcome());
        }
        if (!device)
            std::this_thread::sleep_for(1ms);
    }

    reading got;
    auto first_events = steady_clock::now();
    auto last_wake = first_events;
    auto next = first_events + period.value_or(0ms);
    for (;;) {
        // The deadline was set before the keyboard appeared, so one hang guard covers both the
        // search and the reading.
        if (steady_clock::now() > deadline)
            throw std::runtime_error("the keyboard stayed past the hang guard");
        if (period) {
            // Waking at absolute times keeps the time spent reading from adding up. With a 32 ms
            // period, a wake due at 100 that comes at 170 sets the next one to 196.
            std::this_thread::sleep_until(next);
            // A late wake skips the frames it missed, as a display does.
            while (next <= steady_clock::now())
                next += *period;
        } else {
            // The timeout brings the loop back to the deadline check even when no event comes.
            pollfd ready{device->descriptor(), POLLIN, 0};
            if (poll(&ready, 1, 1000) < 0 && errno != EINTR)
                throw_errno("poll");
        }
        auto now = steady_clock::now();
        // reads stays 0 until events arrive, so the wait before the typing starts is not counted
        // as a gap.
        if (got.reads > 0)
            got.longest_gap = std::max(
                got.longest_gap, std::chrono::duration_cast<std::chrono::microseconds>(now - last_wake));
        last_wake = now;
        std::size_t before_read = got.events.size();
        bool present = device->read_available(got.events);
        // Only reads that brought events are counted, and the first of them starts the active
        // time.
        if (got.events.size() > before_read && got.reads++ == 0)
            first_events = now;
        got.fullest = std::max(got.fullest, got.events.size() - before_read);
        // The feeder gets all events so far, not just the new ones, and must remember how far it
        // has got.
        if (feed && got.events.size() > before_read)
            feed(got.events, typist);
        // Checked last, so that events from the final read are still counted and fed.
        if (!present)
            break;
    }
    got.active = std::chrono::duration_cast<milliseconds>(steady_clock::now() - first_events);
    // Each SYN_DROPPED marks one overrun of the reader's buffer, not one lost event.
    got.drops = static_cast<int>(std::count_if(got.events.begin(), got.events.end(),
                                               [](const key_event& e) {
                                                   return e.type == EV_SYN && e.code == SYN_DROPPED;
                                               }));
    // The keyboard can vanish before the command exits; its error output is read after the wait,
    // when it is complete.
    got.status = typist.wait_exit();
    got.err = typist.err();
    return got;
}

// Slides a window over the stamps, which must be in time order, and returns the most events it
// ever holds; 0 for an empty list.
std::size_t densest_period(const event_list& events, milliseconds period_length)
{
    std::vector<std::uint32_t> times;
    for (const key_event& e : events)
        if (!(e.type == EV_SYN && e.code == SYN_DROPPED))
            times.push_back(e.microseconds);
    const auto period = static_cast<std::uint32_t>(std::chrono::microseconds(period_length).count());
    std::size_t most = 0;
    for (std::size_t first = 0, last = 0; last < times.size(); ++last) {
        // Unsigned subtraction stays right when the 32-bit stamp wraps: from 4294967290 to 10 is
        // 16. The loop stops at last at the latest, where the difference is 0.
        while (static_cast<std::uint32_t>(times[last] - times[first]) >= period)
            ++first;
        // Stamps exactly one period apart do not share a window: 0, 10000 and 48000 with 48 ms
        // give 2.
        most = std::max(most, last - first + 1);
    }
    return most;
}


} // namespace vm
