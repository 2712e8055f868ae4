// SPDX-License-Identifier: MIT
#include "server_process.hpp"

#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Starts the server as a child process with a controlled environment and reads back what it leaves
// in a scratch directory. The constructor builds the command line, spawns the child and normally
// waits for its socket. Output, errors and platform records are read afresh from their files at
// each call, so a test can poll them while the server is still writing. running() reaps the child
// when it sees the exit and stores the status, which wait_exit(), kill() and the destructor rely
// on.
extern char** environ;

namespace test {

namespace {

std::vector<std::string> server_environment(const server_config& config, const std::string& scratch)
{
    std::vector<std::string> env;
    std::string preload = LUMOTRACE_FAKE_PATH;
    // Inherited FAKE_PLATFORM_ variables are dropped, so that only the config steers the fake
    // layer. An inherited preload is kept but goes behind it: "LD_PRELOAD=a.so" becomes the fake
    // path, a space, then a.so.
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) == 0)
            preload += " " + entry.substr(11);
        else if (entry.rfind("FAKE_PLATFORM_", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("LD_PRELOAD=" + preload);
    if (config.record)
        env.push_back("FAKE_PLATFORM_LOG=" + scratch + "/platform.log");
    if (!config.faults.empty())
        env.push_back("FAKE_PLATFORM_FAIL=" + config.faults);
    if (!config.devnode.empty())
        env.push_back("FAKE_PLATFORM_DEVNODE=" + config.devnode);
    if (!config.sink.empty())
        env.push_back("FAKE_PLATFORM_SINK=" + config.sink);
    return env;
}

} // namespace

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

std::vector<std::string> server_command()
{
    std::vector<std::string> command;
    // The wrapper is cut at spaces, so none of its arguments can contain one.
    if (const char* wrapper = std::getenv("LUMOTRACE_SERVER_WRAPPER"))
        command = split(wrapper, ' ');
    for (auto& part : split(LUMOTRACE_EMULATOR, ';'))
        command.push_back(part);
    command.push_back(LUMOTRACE_SERVER_PATH);
    return command;
}

std::string read_file(const std::string& path)
{
    // A file that does not exist reads as an empty string, so callers can poll before the server
    // has created it.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::chrono::seconds server_process::hang_guard()
{
    const char* guard = std::getenv("LUMOTRACE_TEST_HANG_GUARD");
    return std::chrono::seconds(guard ? std::atoi(guard) : 60);
}

void server_process::pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

server_process::server_process(server_config config)
    : scratch(make_scratch_directory("lumotrace-test")), socket(scratch + "/server.socket")
{
    std::vector<std::string> argv = server_command();
    // Explicit arguments replace the socket path; a test that wants both must pass the path
    // itself.
    if (config.args)
        argv.insert(argv.end(), config.args->begin(), config.args->end());
    else
        argv.push_back(socket);
    child = spawn(argv, server_environment(config, scratch), -1, scratch + "/stdout", scratch + "/stderr",
                  config.max_files);

    if (config.wait_until_listening && !config.args) {
        // An early exit ends the wait too, instead of using up the hang guard, which is why
        // running() is asked again below.
        bool listening = poll_until([&] { return std::filesystem::exists(socket) || !running(); });
        if (!listening || !running())
            throw std::runtime_error("server did not start listening: " + err());
    }
}

server_process::~server_process()
{
    // The child must be gone before the removal, or it could still write into the directory. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    kill();
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

bool server_process::running()
{
    // Once a status is stored the child is reaped and its pid may be reused, so waitpid must not
    // be asked again.
    if (status)
        return false;
    int raw = 0;
    pid_t result = waitpid(child, &raw, WNOHANG);
    if (result == 0)
        return true;
    // An exit code is kept as it is; death by signal 9 gives 128 + 9 = 137.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return false;
}

int server_process::wait_exit()
{
    if (!poll_until([&] { return !running(); }))
        throw std::runtime_error("server still running after the hang guard");
    return *status;
}

void server_process::kill()
{
    // Nothing is signalled after the exit has been seen, so a second call does nothing and an
    // earlier status is kept.
    if (running()) {
        ::kill(child, SIGKILL);
        int raw = 0;
        waitpid(child, &raw, 0);
        status = 128 + SIGKILL;
    }
}

std::string server_process::out() const
{
    return read_file(scratch + "/stdout");
}

// AddressSanitizer warns once per process, on the first exception thrown on
// a coroutine's stack, that it cannot clear a stack it does not know. That
// warning is no report of the server's; everything else is kept.
std::string without_sanitizer_notes(const std::string& text)
{
    static const char* const notes[] = {
        "WARNING: ASan is ignoring requested __asan_handle_no_return",
        "False positive error reports may follow",
        "For details see https://github.com/google/sanitizers/issues/189",
    };
    std::string kept;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        bool note = false;
        for (const char* n : notes)
            note = note || line.find(n) != std::string::npos;
        // eof() is set only when the last line had no line feed, so none is added there: "a\nb"
        // stays "a\nb".
        if (!note)
            kept += line + (lines.eof() ? "" : "\n");
    }
    return kept;
}

std::string server_process::err() const
{
    return without_sanitizer_notes(read_file(scratch + "/stderr"));
}

std::vector<record> server_process::records() const
{
    return parse_records(read_file(scratch + "/platform.log"));
}

bool server_process::wait_for_err(const std::string& text) const
{
    return poll_until([&] { return err().find(text) != std::string::npos; });
}

int server_process::open_descriptors() const
{
    return descriptor_count(child);
}

} // namespace test
