// SPDX-License-Identifier: MIT
// lumotrace-type: types texts and chords through lumotrace_server.
#include "command_line.hpp"
#include "help.hpp"

#include "lumotrace/connection.hpp"
#include "lumotrace/key_message.hpp"
#include "lumotrace/keymap.hpp"

#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace lumotrace;
using namespace lumotrace::command;

constexpr int exit_typed = 0;
constexpr int exit_failed = 1; // the connection or the server
constexpr int exit_usage = 2;
constexpr int exit_untypable = 3;

// Ends the command with the status and the message.
struct failure {
    int status;
    std::string message;
};

// Runs f, turning what it throws into the command's status and message,
// after the context (where in the input it happened).
template <typename F>
auto checked(const std::string& context, F f)
{
    const std::string hint = "; try 'lumotrace-type --help'";
    try {
        return f();
    } catch (const usage_error& e) {
        throw failure{exit_usage, context + e.what() + hint};
    } catch (const unknown_key_name& e) {
        throw failure{exit_usage, context + e.what() + hint};
    } catch (const keymap_error& e) {
        throw failure{exit_usage, context + e.what() + hint};
    } catch (const untypable_text& e) {
        throw failure{exit_untypable, context + e.what()};
    } catch (const untypable_key& e) {
        throw failure{exit_untypable, context + e.what()};
    } catch (const connection_error& e) {
        throw failure{exit_failed, context + e.what()};
    }
}

std::vector<key_message> messages_of(const keymap& map, const action& a)
{
    if (a.what == action::kind::key)
        return {map.map_chord(a.value)};
    return map.map_text(a.value);
}

void print(const std::vector<key_message>& messages)
{
    for (const key_message& message : messages)
        std::cout << to_json(message) << '\n';
    if (!std::cout.flush())
        throw failure{exit_failed, "cannot write to standard output"};
}

// The next line with its line end, if it has one.
bool next_line(std::istream& in, std::string& line)
{
    if (!std::getline(in, line))
        return false;
    if (!in.eof())
        line += '\n';
    return true;
}

// Every argument checked before the first message goes.
void type_arguments(const command_line& line, const keymap& map)
{
    std::vector<key_message> messages;
    for (const action& a : line.actions) {
        std::vector<key_message> more =
            checked("argument " + std::to_string(a.argument) + ": ", [&] { return messages_of(map, a); });
        messages.insert(messages.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    if (line.dry_run)
        return print(messages);
    checked("", [&] {
        connection keyboard(socket_path_for(line), line.typing);
        keyboard.type(messages);
        keyboard.finish();
    });
}

// Standard input as it arrives, each line checked before it is typed.
void type_standard_input(const command_line& line, const keymap& map)
{
    std::optional<connection> keyboard;
    if (!line.dry_run)
        checked("", [&] { keyboard.emplace(socket_path_for(line), line.typing); });
    std::string text;
    for (int number = 1; next_line(std::cin, text); ++number) {
        const std::string context = "line " + std::to_string(number) + ": ";
        try {
            std::vector<key_message> messages = checked(context, [&] { return map.map_text(text); });
            if (keyboard)
                checked(context, [&] { keyboard->type(messages); });
            else
                print(messages);
        } catch (const failure&) {
            // What was typed before still deserves to be read.
            if (keyboard)
                keyboard->finish();
            throw;
        }
    }
    if (keyboard)
        keyboard->finish();
}

int run(int argc, const char* const argv[])
{
    const command_line line = checked("", [&] { return parse_command_line(argc, argv); });
    if (line.asked == command_line::request::help) {
        std::cout << help_text();
        return exit_typed;
    }
    if (line.asked == command_line::request::version) {
        std::cout << version_text();
        return exit_typed;
    }
    const keymap map = checked("", [&] { return keymap(names_for(line)); });
    if (line.actions.empty())
        type_standard_input(line, map);
    else
        type_arguments(line, map);
    return exit_typed;
}

} // namespace

int main(int argc, char* argv[])
{
    try {
        return run(argc, argv);
    } catch (const failure& f) {
        std::cerr << "lumotrace-type: " << f.message << std::endl;
        return f.status;
    } catch (const std::exception& e) {
        std::cerr << "lumotrace-type: " << e.what() << std::endl;
        return exit_failed;
    }
}
