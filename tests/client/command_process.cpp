// SPDX-License-Identifier: MIT
#include "command_process.hpp"

#include "process.hpp"
#include "server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

// Starts the command with a filtered environment, feeds its standard input through a pipe and
// gathers its status and output. The constructor creates a scratch directory and spawns the child
// with stdout and stderr going to files there; wait() closes the input, polls for the exit and
// reads those files back. The destructor kills and reaps a child that wait() has not collected,
// then deletes the directory.
extern char** environ;

namespace test {

namespace {

bool left_out(const std::string& entry)
{
    // Prefixes ending in "=" match one variable, the others a family: "LC_" drops both LC_ALL and
    // LC_CTYPE.
    for (const char* prefix :
         {"LUMOTRACE_SOCKET=", "XKB_DEFAULT_", "LC_", "LANG=", "LANGUAGE=", "DISPLAY=", "WAYLAND_DISPLAY="})
        if (entry.rfind(prefix, 0) == 0)
            return true;
    return false;
}

} // namespace

command_process::command_process(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                 const std::vector<std::string>& wrapper)
    : scratch(make_scratch_directory("lumotrace-command"))
{
    // Each part runs what follows it: wrapper, emulator, program, then its arguments.
    std::vector<std::string> argv = wrapper;
    for (const std::string& part : split(LUMOTRACE_EMULATOR, ';'))
        argv.push_back(part);
    argv.push_back(LUMOTRACE_TYPE_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp;
    for (char** e = environ; *e; ++e)
        if (!left_out(*e))
            envp.push_back(*e);
    envp.insert(envp.end(), env.begin(), env.end());
    // Only env needs checking, because left_out has already dropped any inherited value. An empty
    // "XKB_DEFAULT_LAYOUT=" counts as given.
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("XKB_DEFAULT_LAYOUT=", 0) == 0; }))
        envp.push_back("XKB_DEFAULT_LAYOUT=us");
    int pipe_ends[2];
    // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
    // open and never see its end.
    if (::pipe2(pipe_ends, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe failed");
    child = spawn(argv, envp, pipe_ends[0], scratch + "/stdout", scratch + "/stderr");
    ::close(pipe_ends[0]);
    input = pipe_ends[1];
}

command_process::~command_process()
{
    close_input();
    if (child > 0) {
        ::kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

void command_process::write_input(const std::string& text)
{
    // A command that has ended no longer reads: its status tells why.
    signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of the text, so the loop continues from the bytes already
        // written.
        ssize_t n = ::write(input, text.data() + done, text.size() - done);
        if (n < 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

void command_process::close_input()
{
    if (input >= 0)
        ::close(input);
    input = -1;
}

command_result command_process::wait()
{
    // A command that reads to the end of its input could not finish while this end stays open.
    close_input();
    const char* guard = std::getenv("LUMOTRACE_TEST_HANG_GUARD");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(guard ? std::atoi(guard) : 60);
    int raw = 0;
    while (waitpid(child, &raw, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("lumotrace-type still running after the hang guard");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The process is reaped and its id may be reused, so the destructor must not signal it.
    child = -1;
    // Follows the shell's convention for signals: SIGKILL, number 9, gives 137.
    int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return {status, read_file(scratch + "/stdout"), without_sanitizer_notes(read_file(scratch + "/stderr"))};
}

command_result run_command(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::string& input, const std::vector<std::string>& wrapper)
{
    command_process command(args, env, wrapper);
    // Writing everything before collecting output cannot deadlock on a full output pipe, as output
    // goes to files.
    command.write_input(input);
    return command.wait();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

} // namespace test
