// SPDX-License-Identifier: MIT
#include "command_line.hpp"

#include <chrono>

namespace lumotrace::command {

namespace {

// An hour: more is surely a mistake in the unit.
constexpr long longest_milliseconds = 3'600'000;

std::chrono::milliseconds milliseconds(const std::string& option, const std::string& value)
{
    bool digits = !value.empty() && value.size() <= 7 && value.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stol(value) > longest_milliseconds)
        throw usage_error(option + " takes milliseconds from 0 to " + std::to_string(longest_milliseconds) +
                          ", not '" + value + "'");
    return std::chrono::milliseconds(std::stol(value));
}

std::optional<std::chrono::milliseconds> delay(const std::string& value)
{
    if (value == "auto")
        return std::nullopt;
    try {
        return milliseconds("--delay", value);
    } catch (const usage_error&) {
        throw usage_error("--delay takes auto or milliseconds from 0 to " + std::to_string(longest_milliseconds) +
                          ", not '" + value + "'");
    }
}

void check_one_layout(const std::string& layout)
{
    if (layout.find(',') != std::string::npos)
        throw usage_error("one layout only, not the list '" + layout + "'");
}

} // namespace

command_line parse_command_line(int argc, const char* const argv[])
{
    command_line line;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            line.actions.push_back({action::kind::text, arg, i});
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        // --name VALUE or --name=VALUE
        std::string name = arg;
        std::optional<std::string> attached;
        if (auto equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            attached = arg.substr(equals + 1);
        }
        auto value = [&]() -> std::string {
            if (attached)
                return *attached;
            if (i + 1 >= argc)
                throw usage_error(name + " needs a value");
            return argv[++i];
        };
        auto flag = [&] {
            if (attached)
                throw usage_error(name + " takes no value");
        };

        if (name == "--help") {
            flag();
            line.asked = command_line::request::help;
            return line;
        } else if (name == "--version") {
            flag();
            line.asked = command_line::request::version;
            return line;
        } else if (name == "--socket") {
            line.socket_path = value();
            if (line.socket_path->empty())
                throw usage_error("--socket needs a path");
        } else if (name == "--layout") {
            line.layout = value();
            check_one_layout(*line.layout);
        } else if (name == "--variant") {
            line.variant = value();
        } else if (name == "--options") {
            line.options = value();
        } else if (name == "--delay") {
            line.typing.delay = delay(value());
        } else if (name == "--wait") {
            line.typing.wait_after_connect = milliseconds(name, value());
        } else if (name == "--linger") {
            line.typing.linger = milliseconds(name, value());
        } else if (name == "--dry-run") {
            flag();
            line.dry_run = true;
        } else if (name == "--key") {
            int at = i;
            line.actions.push_back({action::kind::key, value(), at});
        } else {
            throw usage_error("unknown option '" + name + "' (a text that begins with '-' goes after '--')");
        }
    }
    return line;
}

keymap_names names_for(const command_line& line)
{
    keymap_names names;
    if (line.layout) {
        names.layout = *line.layout;
    } else {
        try {
            names = keymap_names_from_environment();
        } catch (const std::invalid_argument& e) {
            throw usage_error(e.what());
        }
    }
    if (line.variant)
        names.variant = *line.variant;
    if (line.options)
        names.options = *line.options;
    return names;
}

std::string socket_path_for(const command_line& line)
{
    return line.socket_path ? *line.socket_path : default_socket_path();
}

} // namespace lumotrace::command
