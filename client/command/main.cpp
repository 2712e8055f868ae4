// SPDX-License-Identifier: MIT
// lumotrace-type: types texts, chords and files through lumotrace_server.
#include "command_line.hpp"
#include "help.hpp"
#include "hints.hpp"
#include "input_file.hpp"
#include "report.hpp"
#include "xkb_registry.hpp"

#include "lumotrace/connection.hpp"
#include "lumotrace/desktop.hpp"
#include "lumotrace/key_message.hpp"
#include "lumotrace/keymap.hpp"

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace lumotrace;
using namespace lumotrace::command;

constexpr int exit_typed = 0;
constexpr int exit_failed = 1; // could not do its job at run time
constexpr int exit_usage = 2;
constexpr int exit_untypable = 3;

// Ends the command with the status and the message (and a hint line).
struct failure {
    int status;
    std::string message;
    std::string hint;
};

// Runs f, turning what it throws into the command's status and message,
// after the context (where in the input it happened).
template <typename F>
auto checked(const std::string& context, F f)
{
    const std::string help = "; try 'lumotrace-type --help'";
    try {
        return f();
    } catch (const usage_error& e) {
        throw failure{exit_usage, context + e.what() + help, {}};
    } catch (const unknown_key_name& e) {
        throw failure{exit_usage, context + e.what() + help, {}};
    } catch (const keymap_error& e) {
        throw failure{exit_usage, context + e.what() + help, {}};
    } catch (const untypable_text& e) {
        throw failure{exit_untypable, context + e.what(), {}};
    } catch (const untypable_key& e) {
        throw failure{exit_untypable, context + e.what(), {}};
    } catch (const connection_error& e) {
        throw failure{exit_failed, context + e.what(), {}};
    } catch (const input_error& e) {
        throw failure{exit_failed, context + e.what(), {}};
    }
}

void say(const std::string& text)
{
    std::cerr << "lumotrace-type: " << text << '\n';
}

// One argument, checked (and its file opened) before anything is sent.
struct step {
    const action* source;
    key_messages messages;
    std::unique_ptr<input_file> file;
};

// Where the messages go: the server, or standard output for a dry run.
class typist {
public:
    explicit typist(bool dry_run) : dry_run(dry_run) {}

    // Connects and waits until the keyboard is live, as the desktop (if
    // given) tells; past the bound, types anyway and says so.
    void connect(const command_line& line, desktop* watched)
    {
        if (dry_run)
            return;
        const std::string path = socket_path_for(line);
        try {
            keyboard.emplace(path, line.typing, watched);
        } catch (const connection_error& e) {
            throw failure{exit_failed, e.what(), connect_hint(path, e.code())};
        }
        if (keyboard->keyboard_readiness() == connection::readiness::bound_passed)
            say("the new keyboard was not seen live within " + std::to_string(line.typing.wait_after_connect.count()) +
                " ms; typing anyway");
    }

    void type(const std::string& context, const key_messages& messages)
    {
        if (keyboard) {
            checked(context, [&] { keyboard->type(messages); });
        } else {
            for (const key_message& message : messages)
                std::cout << to_json(message) << '\n';
            if (!std::cout.flush())
                throw failure{exit_failed, "cannot write to standard output", {}};
        }
        totals.messages += messages.size();
        totals.events += messages.event_count();
    }

    // Lingers, so that what was typed is read before the keyboard goes.
    void finish()
    {
        if (keyboard)
            keyboard->finish();
        keyboard.reset();
    }

    typing_totals totals;

private:
    const bool dry_run;
    std::optional<connection> keyboard;
};

// The keymap the desktop gives the new keyboard; without a configured
// layout, us, which is said.
keymap desktop_keymap(const desktop& watched)
{
    keymap map = checked("", [&] { return watched.new_keyboard_keymap(); });
    if (map.origin().source == built_in_keyboard_source)
        say("no keyboard layout configured in /etc/default/keyboard or /etc/vconsole.conf: typing for us");
    return map;
}

// "argument 3: ", where a message about it begins.
std::string argument_context(const action& a)
{
    return "argument " + std::to_string(a.argument) + ": ";
}

std::vector<step> checked_steps(const std::vector<action>& actions, const keymap& map, bool verbose)
{
    std::vector<step> steps;
    for (const action& a : actions) {
        step s{&a, {}, nullptr};
        if (a.what == action::kind::file) {
            s.file = checked("", [&] { return std::make_unique<input_file>(a.value); });
        } else if (a.what == action::kind::key) {
            s.messages.push_back(checked(argument_context(a), [&] { return map.map_chord(a.value); }));
            if (verbose)
                for (const std::string& note : map.chord_notes(a.value))
                    say(argument_context(a) + note);
        } else {
            s.messages = checked(argument_context(a), [&] { return map.map_text(a.value); });
        }
        steps.push_back(std::move(s));
    }
    return steps;
}

// Each line checked before it is typed, as it arrives.
void type_lines(typist& out, input_file& file, const keymap& map)
{
    std::string text;
    for (int number = 1; checked("", [&] { return file.next_line(text); }); ++number) {
        const std::string context = file.context(number);
        out.type(context, checked(context, [&] { return map.map_text(text); }));
        out.totals.characters += character_count(text);
    }
}

// The texts and chords between two files go as one run, so that a failure
// says how much of all of them was typed.
void type_steps(typist& out, std::vector<step>& steps, const keymap& map)
{
    key_messages run;
    typing_totals run_totals;
    auto type_run = [&] {
        out.type("", run);
        out.totals.characters += run_totals.characters;
        out.totals.chords += run_totals.chords;
        run = {};
        run_totals = {};
    };
    try {
        for (step& s : steps) {
            if (s.file) {
                type_run();
                type_lines(out, *s.file, map);
                continue;
            }
            run.append(s.messages);
            if (s.source->what == action::kind::key)
                ++run_totals.chords;
            else
                run_totals.characters += character_count(s.source->value);
        }
        type_run();
    } catch (const failure&) {
        // What was typed before still deserves to be read.
        out.finish();
        throw;
    }
    out.finish();
}

void list(const std::string& what, const command_line& line)
{
    std::vector<std::string> names;
    if (what == "modifiers") {
        names = chord_modifier_names();
    } else {
        const xkb_registry registry;
        if (what == "layouts")
            names = registry.layouts();
        else if (what == "variants")
            names = registry.variants(line.layout ? *line.layout : "us");
        else
            names = registry.options();
    }
    for (const std::string& name : names)
        std::cout << name << '\n';
    if (!std::cout.flush())
        throw failure{exit_failed, "cannot write to standard output", {}};
}

int run(int argc, const char* const argv[])
{
    const auto start = std::chrono::steady_clock::now();
    command_line line = checked("", [&] { return parse_command_line(argc, argv); });
    if (line.asked == command_line::request::help) {
        std::cout << help_text();
        return exit_typed;
    }
    if (line.asked == command_line::request::version) {
        std::cout << version_text();
        return exit_typed;
    }
    if (line.asked == command_line::request::list) {
        list(line.listed, line);
        return exit_typed;
    }
    // With names, everything is checked before connecting. Without (auto),
    // the keymap is the one the desktop gives the new keyboard, known once
    // it is live: checked then, before anything is typed. A dry run makes no
    // keyboard: the desktop's keymap as it is.
    const std::optional<keymap_choice> choice = checked("", [&] { return names_for(line); });
    // Reading the registry takes a while: only when there is a name to check.
    if (choice && (!choice->names.variant.empty() || !choice->names.options.empty()))
        checked("", [&] { xkb_registry().check(*choice); });
    std::optional<desktop> watched;
    std::optional<keymap> map;
    typist out(line.dry_run);
    if (choice) {
        map.emplace(checked("", [&] { return keymap(choice->names, {choice->source}); }));
    } else {
        watched.emplace();
        if (!line.dry_run)
            out.connect(line, &*watched);
        map.emplace(desktop_keymap(*watched));
    }
    if (line.verbose) {
        say(keymap_report(map->origin(), choice ? &*choice : nullptr));
        say(socket_report(line));
    }
    if (line.actions.empty())
        line.actions.push_back({action::kind::file, "-", 0});
    std::vector<step> steps = checked_steps(line.actions, *map, line.verbose);
    if (choice)
        out.connect(line, nullptr);
    type_steps(out, steps, *map);
    if (line.verbose) {
        const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
        say(totals_report(out.totals, line.dry_run, taken.count()));
    }
    return exit_typed;
}

} // namespace

int main(int argc, char* argv[])
{
    try {
        return run(argc, argv);
    } catch (const failure& f) {
        say(f.message);
        if (!f.hint.empty())
            say("hint: " + f.hint);
        std::cerr.flush();
        return f.status;
    } catch (const std::exception& e) {
        say(e.what());
        return exit_failed;
    }
}
