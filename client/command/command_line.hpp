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

// A TEXT to type or a --key CHORD to press, where it stood on the line.
struct action {
    enum class kind { text, key };
    kind what;
    std::string value;
    int argument; // its index in argv
};

struct command_line {
    enum class request { type, help, version };
    request asked = request::type;
    std::optional<std::string> socket_path;
    std::optional<std::string> layout, variant, options;
    typing_options typing;
    bool dry_run = false;
    std::vector<action> actions; // none: standard input
};

// A wrong argument: exit status 2.
class usage_error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

command_line parse_command_line(int argc, const char* const argv[]);

// --layout with --variant and --options, or else the environment's names
// with --variant and --options in place of theirs. Throws usage_error for a
// list of layouts.
keymap_names names_for(const command_line& line);

// --socket, else LUMOTRACE_SOCKET, else the service's socket.
std::string socket_path_for(const command_line& line);

} // namespace lumotrace::command
