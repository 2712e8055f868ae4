// SPDX-License-Identifier: MIT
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
#include "typing_reader.hpp"
#include "xkb_text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vm::event_list;
using vm::frame;
using vm::keyboard_name;
using vm::reading;
using vm::report;
using vm::shown;

const std::string socket_path = "/tmp/typing/server.socket";

struct layout {
    std::string name;
    std::string variant;
    std::string text() const { return variant.empty() ? name : name + "(" + variant + ")"; }
};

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
        std::optional<std::string> node = vm::added_keyboard(before);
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
        vm::drain_until_gone(device);
    });
}

// --- the command ------------------------------------------------------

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
            reading got = vm::type_and_read(command, socket_path, arguments);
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
            reading got = vm::type_and_read(command, socket_path, arguments);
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
        reading got = vm::type_and_read(command, socket_path, layout_arguments(keymap), std::nullopt, feed);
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

// A busy desktop reads every other frame, and the pacing keeps 63 events to
// three frames: such a reader loses nothing while it wakes up to a frame late.
constexpr std::chrono::milliseconds every_other_frame = 2 * frame;
constexpr std::chrono::milliseconds pacing_window = 3 * frame;
// Every other frame and half a frame late at every read.
constexpr std::chrono::milliseconds late_reader = every_other_frame + frame / 2;

// A busy loop on every CPU of the VM while it lives, beside the command, the
// server and the reader.
class cpu_hogs {
public:
    cpu_hogs()
    {
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < std::max(cpus, 1L); ++i)
            hogs.push_back(std::make_unique<vm::child_process>(
                std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"},
                std::vector<std::string>{"PATH=/bin"}, "/tmp/typing/hog" + std::to_string(i)));
    }
    std::size_t count() const { return hogs.size(); }
    bool all_running()
    {
        return std::all_of(hogs.begin(), hogs.end(), [](auto& hog) { return hog->running(); });
    }

private:
    std::vector<std::unique_ptr<vm::child_process>> hogs;
};

void check_pacing(report& r, const std::string& command)
{
    const layout keymap{"de", ""};
    const std::string text = long_text();
    struct run {
        reading got;
        std::string decoded;
        std::string figures;
    };
    auto type_at = [&](const std::vector<std::string>& pacing, std::chrono::milliseconds period) {
        run result;
        std::vector<std::string> arguments = layout_arguments(keymap);
        arguments.insert(arguments.end(), pacing.begin(), pacing.end());
        arguments.push_back(text);
        result.got = vm::type_and_read(command, socket_path, arguments, period);
        vm::text_decoder decoder(keymap.name, keymap.variant);
        decoder.feed(result.got.events);
        result.decoded = decoder.text();
        const reading& got = result.got;
        bool tail = result.decoded.size() >= 12 &&
                    result.decoded.compare(result.decoded.size() - 12, 12, text, text.size() - 12, 12) == 0;
        result.figures = std::to_string(got.events.size()) + " events in " + std::to_string(got.reads) +
                         " reads over " + std::to_string(got.active.count()) + " ms, at most " +
                         std::to_string(vm::densest_period(got.events, every_other_frame)) +
                         " of those read stamped within 32 ms and " +
                         std::to_string(vm::densest_period(got.events, pacing_window)) + " within 48 ms, at most " +
                         std::to_string(got.fullest) + " waiting at a read, longest gap " +
                         tenths(got.longest_gap) + " ms, " + std::to_string(got.drops) + " SYN_DROPPED, " +
                         std::to_string(result.decoded.size()) + " of " + std::to_string(text.size()) +
                         " bytes decoded, the last characters " + (tail ? "arrived" : "lost");
        return result;
    };

    cpu_hogs hogs;
    const std::string beside = " beside " + std::to_string(hogs.count()) + " CPU hog(s)";
    for (std::chrono::milliseconds period : {every_other_frame, late_reader}) {
        const std::string every = "a reader every " + std::to_string(period.count()) + " ms";
        const std::string paced = every + " gets " + std::to_string(text.size()) +
                                  " bytes whole at the default pacing and linger" + beside;
        r.group(paced, [&] {
            // The pacing covers reads up to 48 ms apart; a run in which the
            // emulator stalled the reader longer than that and events were
            // lost is no fault of the command and is typed again, a few
            // times at most.
            run result;
            for (int attempt = 1;; ++attempt) {
                result = type_at({}, period);
                r.note(every + ", default pacing" + beside + ": " + result.figures);
                bool whole = result.got.drops == 0 && result.decoded == text;
                if (whole || result.got.longest_gap <= pacing_window || attempt == 3)
                    break;
                r.note(every + ": two reads came more than 48 ms apart, typed again");
            }
            r.check(paced, result.got.clean() && result.got.drops == 0 && result.decoded == text,
                    result.got.outcome() + ", " + result.figures);
            r.check(every + ", default pacing: the kernel stamped at most 63 events within any 48 ms",
                    vm::densest_period(result.got.events, pacing_window) <= 63, result.figures);
        });
    }

    // How much raw speed loses depends on the emulation's speed, so this is
    // a figure, not a check: a slow emulated machine may stay under the
    // reader's buffer and even read the last events before the removal.
    r.group("--delay 0 --linger 0", [&] {
        run result = type_at({"--delay", "0", "--linger", "0"}, every_other_frame);
        r.note("a reader every 32 ms, --delay 0 --linger 0" + beside + ": " + result.figures);
        r.check("--delay 0 --linger 0: typed to the end", result.got.clean(), result.got.outcome());
    });
    r.check("the CPU hogs ran throughout", hogs.all_running(), "a hog ended early");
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
