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
    // The environment is the test's without LUMOTRACE_SOCKET, XKB_DEFAULT_*
    // and the locale's variables, plus the given NAME=VALUE entries.
    explicit command_process(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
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
                           const std::string& input = "");

// The lines of a text, each without its line end.
std::vector<std::string> lines_of(const std::string& text);

} // namespace test
