// SPDX-License-Identifier: MIT
// The arguments of lumotrace-type, read in their order.
#pragma once

#include "lumotrace/connection.hpp"
#include "lumotrace/keymap.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumotrace::command {

// A TEXT to type, a --key CHORD to press or a file (--file PATH, or "-" for
// standard input) to type line by line, where it stood on the line.
struct action {
    enum class kind { text, key, file };
    kind what;
    std::string value;
    int argument; // its index in argv
};

// The keymap's names and where they came from: source for the layout
// ("--layout", "XKB_DEFAULT_LAYOUT", a file of the system's), the others
// for the variant and options (e.g. "--variant", or source again).
struct keymap_choice {
    keymap_names names;
    std::string source;
    std::string variant_source, options_source;
};

struct command_line {
    enum class request { type, help, version, list };
    request asked = request::type;
    std::string listed; // for --list: layouts, variants, options or modifiers
    std::optional<std::string> socket_path;
    std::optional<std::string> layout, variant, options;
    typing_options typing;
    bool dry_run = false;
    bool verbose = false;
    std::vector<action> actions; // none: standard input
};

// A wrong argument: exit status 2.
class usage_error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

command_line parse_command_line(int argc, const char* const argv[]);

// --layout with --variant and --options, or else the environment's names
// with --variant and --options in place of theirs; --variant or --options
// alone apply to the system's names. None (auto, the default): the keymap
// the desktop gives the new keyboard.
std::optional<keymap_choice> names_for(const command_line& line);

// --socket, else LUMOTRACE_SOCKET, else the service's socket.
std::string socket_path_for(const command_line& line);

} // namespace lumotrace::command
