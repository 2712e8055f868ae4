// Runs inside the VM after the checker: the server on the real kernel's
// uinput, the lumotrace-type command typing texts and chords through it, and
// a reader of the new /dev/input/eventN that decodes what it reads with
// libxkbcommon, as a desktop does. One line per check, "seen" lines for
// figures, then a count.
//
//   typing_checker SERVER COMMAND
#include "evdev.hpp"
#include "report.hpp"
#include "support.hpp"
#include "xkb_text.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vm::event_list;
using vm::report;

const std::string keyboard_name = "lumotrace-keyboard";
const std::string socket_path = "/tmp/typing/server.socket";
// How often a desktop reads its keyboards: once a frame at 60 Hz.
constexpr milliseconds frame{16};

struct layout {
    std::string name;
    std::string variant;
    std::string text() const { return variant.empty() ? name : name + "(" + variant + ")"; }
};

// A text for the console, quoted: UTF-8 as it is (the log is read as
// UTF-8), control characters escaped, cut at a character after 80 bytes.
std::string shown(const std::string& text)
{
    std::string out = "\"";
    std::size_t i = 0;
    for (; i < text.size() && !(i >= 80 && (text[i] & 0xc0) != 0x80); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c == 0x7f)
            out += vm::printable(std::string(1, static_cast<char>(c)));
        else
            out += static_cast<char>(c);
    }
    out += "\"";
    if (i < text.size())
        out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}

// The one device named like the server's keyboard that is not in before;
// nothing while there is none.
std::optional<std::string> added_keyboard(const std::set<std::string>& before)
{
    std::set<std::string> now = vm::event_nodes_named(keyboard_name);
    std::vector<std::string> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
    if (added.size() > 1)
        throw std::runtime_error(std::to_string(added.size()) + " new devices named " + keyboard_name);
    if (added.empty())
        return std::nullopt;
    return added.front();
}

// Reads until the device is gone, so that its number is free again before
// the next run looks for its own.
void drain_until_gone(vm::evdev_device& device)
{
    event_list ignored;
    auto deadline = steady_clock::now() + vm::hang_guard;
    while (device.read_available(ignored)) {
        if (steady_clock::now() > deadline)
            throw std::runtime_error("/dev/input/" + device.node() + " stays after its connection closed");
        std::this_thread::sleep_for(1ms);
    }
}

// --- the decoder on its own, with messages written by hand --------------

struct hand_case {
    layout keymap;
    std::vector<std::vector<unsigned>> messages;
    std::string text;
};

void round_trip(vm::connection& client, const std::string& datagram)
{
    client.send(datagram);
    std::string echo = client.receive();
    if (echo != datagram)
        throw std::runtime_error("echo of " + datagram + " was " + vm::printable(echo));
}

void check_decoder(report& r, vm::server_process& server)
{
    // Key positions, not the client library: what these make on each
    // layout is read off the layouts' symbol files.
    const std::vector<hand_case> cases = {
        {{"us", ""}, {{42, 35}, {18}, {38}, {38}, {24}, {51}, {57}, {42, 2}, {28}, {15}}, "Hello, !\n\t"},
        {{"de", ""},
         {{13}, {18}, {42, 13}, {18}, {41}, {18}, {100, 16}, {100, 18}, {100, 27}, {100, 12}, {100, 86}, {26},
          {12}, {21}},
         "éèê@€~\\|üßz"},
        {{"fr", ""}, {{26}, {18}, {42, 26}, {18}, {100, 11}, {3}, {16}, {42, 3}}, "êë@éa2"},
        {{"us", "dvorak"}, {{16}, {17}, {18}, {45}, {42, 45}}, "',.qQ"},
    };
    r.group("decoder", [&] {
        vm::connection client(server);
        std::set<std::string> before = vm::event_nodes_named(keyboard_name);
        round_trip(client, "");
        std::optional<std::string> node = added_keyboard(before);
        if (!node)
            throw std::runtime_error("no keyboard after the first echo");
        vm::evdev_device device(*node);
        for (const hand_case& c : cases) {
            // Read after each echo, when the message's events are there:
            // the device keeps only 64 events for a reader.
            event_list expected, events;
            for (const auto& codes : c.messages) {
                round_trip(client, vm::message(codes));
                event_list one = vm::stroke(codes);
                expected.insert(expected.end(), one.begin(), one.end());
                event_list now = device.read_now();
                events.insert(events.end(), now.begin(), now.end());
            }
            vm::text_decoder decoder(c.keymap.name, c.keymap.variant);
            decoder.feed(events);
            r.check("decoder: key messages written by hand read as " + shown(c.text) + " on " +
                        c.keymap.text(),
                    events == expected && decoder.text() == c.text,
                    "decoded " + shown(decoder.text()) + " from " + vm::describe(events));
        }
        client.close();
        drain_until_gone(device);
    });
}

// --- the command ------------------------------------------------------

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
    milliseconds active{};

    // The command's status and standard error, for reports.
    std::string outcome() const
    {
        return "status " + (status ? std::to_string(*status) : std::string("none")) +
               (err.empty() ? "" : ", stderr " + shown(err));
    }
    bool clean() const { return status == 0 && err.empty(); }
};

// Real-time priority for the reader while it lives, as a compositor reads
// its keyboards ahead of ordinary programs: a period reader that wakes on
// time reads before the command or the server run again, so a late read can
// only come from the emulator's own stalls, in which nothing is typed
// either.
class reader_priority {
public:
    reader_priority()
    {
        sched_param high{};
        high.sched_priority = 50;
        if (sched_setscheduler(0, SCHED_FIFO, &high) < 0)
            vm::throw_errno("sched_setscheduler SCHED_FIFO");
    }
    ~reader_priority()
    {
        sched_param normal{};
        sched_setscheduler(0, SCHED_OTHER, &normal);
    }
    reader_priority(const reader_priority&) = delete;
    reader_priority& operator=(const reader_priority&) = delete;
};

// Given everything read so far, writes to the command's standard input:
// once with nothing at the start, then after every read that got events.
using input_feeder = std::function<void(const event_list&, vm::child_process&)>;

// Runs the command and reads its keyboard from the moment it appears until
// it is removed: whenever events are ready, or, with a period, only once a
// period, as a desktop reads once a frame. With a feeder, the command's
// standard input is a pipe that the feeder writes.
reading type_and_read(const std::string& command, const std::vector<std::string>& arguments,
                      std::optional<milliseconds> period = std::nullopt, const input_feeder& feed = nullptr)
{
    std::vector<std::string> argv = {command, "--socket", socket_path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::set<std::string> before = vm::event_nodes_named(keyboard_name);
    vm::child_process typist(argv, {"PATH=/bin:/usr/local/bin"}, "/tmp/typing/command", bool(feed));
    if (feed)
        feed({}, typist);
    // After the fork: the command keeps the ordinary policy.
    reader_priority priority;

    std::optional<vm::evdev_device> device;
    auto deadline = steady_clock::now() + vm::hang_guard;
    while (!device) {
        bool ended = !typist.running();
        if (std::optional<std::string> node = added_keyboard(before)) {
            // The node may follow its sysfs entry a moment later.
            try {
                device.emplace(*node);
                // Timestamps on the clock that the reader's own waits use.
                int clock = CLOCK_MONOTONIC;
                if (ioctl(device->descriptor(), EVIOCSCLOCKID, &clock) < 0)
                    vm::throw_errno("EVIOCSCLOCKID");
            } catch (const std::system_error& e) {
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
        if (steady_clock::now() > deadline)
            throw std::runtime_error("the keyboard stayed past the hang guard");
        if (period) {
            std::this_thread::sleep_until(next);
            // A late wake skips the frames it missed, as a display does.
            while (next <= steady_clock::now())
                next += *period;
        } else {
            pollfd ready{device->descriptor(), POLLIN, 0};
            if (poll(&ready, 1, 1000) < 0 && errno != EINTR)
                vm::throw_errno("poll");
        }
        auto now = steady_clock::now();
        if (got.reads > 0)
            got.longest_gap = std::max(
                got.longest_gap, std::chrono::duration_cast<std::chrono::microseconds>(now - last_wake));
        last_wake = now;
        std::size_t before_read = got.events.size();
        bool present = device->read_available(got.events);
        if (got.events.size() > before_read && got.reads++ == 0)
            first_events = now;
        got.fullest = std::max(got.fullest, got.events.size() - before_read);
        if (feed && got.events.size() > before_read)
            feed(got.events, typist);
        if (!present)
            break;
    }
    got.active = std::chrono::duration_cast<milliseconds>(steady_clock::now() - first_events);
    got.drops = static_cast<int>(std::count_if(got.events.begin(), got.events.end(),
                                               [](const vm::key_event& e) {
                                                   return e.type == EV_SYN && e.code == SYN_DROPPED;
                                               }));
    got.status = typist.wait_exit();
    got.err = typist.err();
    return got;
}

// The most events that the kernel stamped within one reader period: what a
// reader reading once a period may find waiting at worst.
std::size_t densest_period(const event_list& events)
{
    std::vector<std::uint32_t> times;
    for (const vm::key_event& e : events)
        if (!(e.type == EV_SYN && e.code == SYN_DROPPED))
            times.push_back(e.microseconds);
    const auto period = static_cast<std::uint32_t>(std::chrono::microseconds(frame).count());
    std::size_t most = 0;
    for (std::size_t first = 0, last = 0; last < times.size(); ++last) {
        while (static_cast<std::uint32_t>(times[last] - times[first]) >= period)
            ++first;
        most = std::max(most, last - first + 1);
    }
    return most;
}

std::vector<std::string> layout_arguments(const layout& keymap)
{
    std::vector<std::string> arguments = {"--layout", keymap.name};
    if (!keymap.variant.empty())
        arguments.insert(arguments.end(), {"--variant", keymap.variant});
    return arguments;
}

struct text_case {
    layout keymap;
    std::string text;
};

std::string printable_ascii()
{
    std::string text;
    for (char c = ' '; c <= '~'; ++c)
        text += c;
    return text;
}

void check_texts(report& r, const std::string& command)
{
    const std::vector<text_case> cases = {
        {{"us", ""}, printable_ascii() + "\n\tok\r\n"},
        {{"de", ""},
         "Grüße, Jörg! Äpfel über Öl: @ € ~ \\ | {[]} µ ² ³ é è ê â ô û á ç\n"},
        {{"fr", ""}, "ça coûte 5 € à l'été, où êtes-vous ? Noël, maïs : @ # { } [ ] | \\ ~ ^ `\n"},
        {{"us", "dvorak"}, printable_ascii() + "\n\tThe quick brown fox jumps over the lazy dog.\n"},
        {{"us", "intl"}, "Señor, ¿qué tal? São Tomé, Ã Õ ñ ë ü ç ' \" ~ ^ `\n"},
    };
    for (const text_case& c : cases) {
        const std::string name = "text on " + c.keymap.text() + ": " + shown(c.text);
        r.group(name, [&] {
            std::vector<std::string> arguments = layout_arguments(c.keymap);
            arguments.push_back(c.text);
            reading got = type_and_read(command, arguments);
            vm::text_decoder decoder(c.keymap.name, c.keymap.variant);
            decoder.feed(got.events);
            // The command sends "\r\n" as one Return.
            std::string expected;
            for (std::size_t i = 0; i < c.text.size(); ++i)
                if (!(c.text[i] == '\r' && i + 1 < c.text.size() && c.text[i + 1] == '\n'))
                    expected += c.text[i] == '\r' ? '\n' : c.text[i];
            r.check(name, got.clean() && got.drops == 0 && decoder.text() == expected,
                    got.outcome() + ", " + std::to_string(got.drops) + " SYN_DROPPED, decoded " +
                        shown(decoder.text()));
        });
    }
}

struct chord_case {
    layout keymap;
    std::vector<std::string> arguments;
    std::vector<std::vector<unsigned>> messages;
};

void check_chords(report& r, const std::string& command)
{
    // Ctrl+Alt+Delete would reboot the VM, and Alt+Fn switch its console:
    // the kernel's console keyboard handler reads every keyboard.
    const std::vector<chord_case> cases = {
        // Texts and chords act in the order of the arguments.
        {{"us", ""},
         {"ls -l", "--key", "Return", "--key", "ctrl+z", "--key", "shift+Tab", "--key", "F5", "--key",
          "ctrl+46", "--key", "ctrl+alt+t", "--key", "KEY_ESC", "--key", "rightctrl+leftshift+a", "x"},
         {{38}, {31}, {57}, {12}, {38}, {28}, {29, 44}, {42, 15}, {63}, {29, 46}, {29, 56, 20}, {1},
          {97, 42, 30}, {45}}},
        // z and y change places on a German keyboard.
        {{"de", ""},
         {"--key", "ctrl+z", "--key", "ctrl+y", "--key", "altgr+q"},
         {{29, 21}, {29, 44}, {100, 16}}},
    };
    for (const chord_case& c : cases) {
        std::string name = "chords on " + c.keymap.text() + ":";
        for (const std::string& argument : c.arguments)
            name += " " + argument;
        r.group(name, [&] {
            std::vector<std::string> arguments = layout_arguments(c.keymap);
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
            reading got = type_and_read(command, arguments);
            event_list expected;
            for (const auto& codes : c.messages) {
                event_list one = vm::stroke(codes);
                expected.insert(expected.end(), one.begin(), one.end());
            }
            r.check(name + " arrive as those codes", got.clean() && got.events == expected,
                    got.outcome() + ", events " + vm::describe(got.events));
        });
    }
}

void check_standard_input(report& r, const std::string& command)
{
    const layout keymap{"de", ""};
    const std::string first = "Zeile eins: Grüße\n";
    const std::string second = "Zeile zwei: 40 € @home\n";
    const std::string name = "standard input: the first line is typed before the second is written";
    r.group(name, [&] {
        bool second_written = false;
        vm::text_decoder decoder(keymap.name, keymap.variant);
        std::size_t decoded_events = 0;
        // The second line goes in only once the first has been read whole.
        auto feed = [&](const event_list& events, vm::child_process& typist) {
            if (events.empty()) {
                typist.write_input(first);
                return;
            }
            for (; decoded_events < events.size(); ++decoded_events)
                decoder.feed(events[decoded_events]);
            if (!second_written && decoder.text() == first) {
                typist.write_input(second);
                typist.close_input();
                second_written = true;
            }
        };
        reading got = type_and_read(command, layout_arguments(keymap), std::nullopt, feed);
        r.check(name, got.clean() && second_written && got.drops == 0 && decoder.text() == first + second,
                got.outcome() + ", decoded " + shown(decoder.text()));
    });
}

// Milliseconds with one decimal.
std::string tenths(std::chrono::microseconds time)
{
    long long count = (time.count() + 50) / 100;
    return std::to_string(count / 10) + "." + std::to_string(count % 10);
}

// A few hundred characters of a German text with Shift, AltGr and dead keys.
std::string long_text()
{
    std::string text;
    for (int i = 0; i < 6; ++i)
        text += "Grüße an Jörg & Ärzte: 40 € für @home, ~/ \\ | {x} é è ê; ";
    return text;
}

void check_pacing(report& r, const std::string& command)
{
    const layout keymap{"de", ""};
    const std::string text = long_text();
    struct run {
        reading got;
        std::string decoded;
        std::string figures;
    };
    auto type_at = [&](const std::vector<std::string>& pacing) {
        run result;
        std::vector<std::string> arguments = layout_arguments(keymap);
        arguments.insert(arguments.end(), pacing.begin(), pacing.end());
        arguments.push_back(text);
        result.got = type_and_read(command, arguments, frame);
        vm::text_decoder decoder(keymap.name, keymap.variant);
        decoder.feed(result.got.events);
        result.decoded = decoder.text();
        const reading& got = result.got;
        bool tail = result.decoded.size() >= 12 &&
                    result.decoded.compare(result.decoded.size() - 12, 12, text, text.size() - 12, 12) == 0;
        result.figures = std::to_string(got.events.size()) + " events in " + std::to_string(got.reads) +
                         " reads over " + std::to_string(got.active.count()) + " ms, at most " +
                         std::to_string(densest_period(got.events)) +
                         " of those read stamped within 16 ms, at most " + std::to_string(got.fullest) +
                         " waiting at a read, longest gap " + tenths(got.longest_gap) + " ms, " +
                         std::to_string(got.drops) +
                         " SYN_DROPPED, " + std::to_string(result.decoded.size()) + " of " +
                         std::to_string(text.size()) + " bytes decoded, the last characters " +
                         (tail ? "arrived" : "lost");
        return result;
    };

    const std::string paced = "a reader every 16 ms gets " + std::to_string(text.size()) +
                              " bytes whole at the default pacing and linger";
    r.group(paced, [&] {
        // The pacing keeps 63 events to a 16 ms window; a reader that wakes
        // later than that (the emulator stalled) may find more waiting,
        // which is no fault of the command: such a run is typed again, a
        // few times at most.
        const std::chrono::microseconds late = frame + 500us;
        run result;
        for (int attempt = 1;; ++attempt) {
            result = type_at({});
            r.note("default pacing: " + result.figures);
            bool whole = result.got.drops == 0 && result.decoded == text;
            if (whole || result.got.longest_gap < late || attempt == 3)
                break;
            r.note("default pacing: the reader woke late, typed again");
        }
        r.check(paced, result.got.clean() && result.got.drops == 0 && result.decoded == text,
                result.got.outcome() + ", " + result.figures);
        r.check("default pacing: the kernel stamped at most 63 events within any 16 ms",
                densest_period(result.got.events) <= 63, result.figures);
    });

    // How much raw speed loses depends on the emulation's speed, so this is
    // a figure, not a check: a slow emulated machine may stay under the
    // reader's buffer and even read the last events before the removal.
    r.group("--delay 0 --linger 0", [&] {
        run result = type_at({"--delay", "0", "--linger", "0"});
        r.note("--delay 0 --linger 0: " + result.figures);
        r.check("--delay 0 --linger 0: typed to the end", result.got.clean(), result.got.outcome());
    });
}

void check_typing(report& r, const std::string& server_binary, const std::string& command)
{
    if (mkdir("/tmp/typing", 0700) < 0 && errno != EEXIST)
        vm::throw_errno("mkdir /tmp/typing");
    vm::server_process server(server_binary, socket_path);
    // The decoder's own check connects first, which also waits until the
    // server listens.
    check_decoder(r, server);
    check_texts(r, command);
    check_chords(r, command);
    check_standard_input(r, command);
    check_pacing(r, command);
    r.check("the server is still running", server.running(),
            "it exited: " + vm::printable(server.err(), 300));
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::cerr << "usage: typing_checker SERVER COMMAND\n";
        return 2;
    }
    // A command that ends early must not end the checker with it.
    std::signal(SIGPIPE, SIG_IGN);
    report r;
    try {
        check_typing(r, argv[1], argv[2]);
    } catch (const std::exception& e) {
        r.check("typing", false, e.what());
    }
    return r.finish("typing");
}
