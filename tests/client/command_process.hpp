// SPDX-License-Identifier: MIT
// Runs lumotrace-type (through the cross build's emulator) as a child
// process with standard input on a pipe and its output collected.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test {

struct command_result {
    int status;
    std::string out;
    std::string err;
};

class command_process {
public:
    // The environment is the test's without LUMOTRACE_SOCKET, XKB_DEFAULT_*,
    // the locale's variables and the desktop's (DISPLAY, WAYLAND_DISPLAY),
    // plus the given NAME=VALUE entries. Without XKB_DEFAULT_LAYOUT among
    // them, it is us, so that the machine's keyboard configuration does not
    // matter; give XKB_DEFAULT_LAYOUT= for the desktop's keymap. The
    // wrapper, if any, runs the command (e.g. setpriv with another user).
    explicit command_process(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                             const std::vector<std::string>& wrapper = {});
    ~command_process();
    command_process(const command_process&) = delete;
    command_process& operator=(const command_process&) = delete;

    void write_input(const std::string& text);
    void close_input();
    // Closes the input and waits for the end, under the hang guard.
    command_result wait();

private:
    std::string scratch;
    pid_t child = -1;
    int input = -1;
};

// The whole run with the given standard input.
command_result run_command(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                           const std::string& input = "", const std::vector<std::string>& wrapper = {});

// The lines of a text, each without its line end.
std::vector<std::string> lines_of(const std::string& text);

} // namespace test
