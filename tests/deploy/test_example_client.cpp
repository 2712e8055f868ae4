// SPDX-License-Identifier: MIT
// The example of the raw protocol on the real server: each argument arrives
// as one key message with its codes.
#include "client.hpp"
#include "platform_log.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the Python client as a child process against a real server process and checks both sides:
// the child's exit status and stderr, and what the server recorded. send_keys first makes a probe
// connection, then hands the command to run, which forks, waits and kills the child if it outlasts
// the deadline. The tests then read the server's records, where the probe's connection counts too.
struct run_result {
    // The exit code, or 128 plus the signal number if a signal ended the child: 139 for signal 11.
    int status;
    std::string err;
};

// Runs a command to its end, under the hang guard; stderr goes to err_path.
run_result run(const std::vector<std::string>& command, const std::string& err_path)
{
    // execvp takes pointers to writable strings, hence a copy. The pointers lead into argv, which
    // must stay unchanged until the exec.
    std::vector<std::string> argv = command;
    std::vector<char*> pointers;
    for (auto& a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);

    pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = ::open("/dev/null", O_RDWR);
        if (err < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        // Returns only on failure. 127 then tells a failed exec from 126, a failed redirection;
        // _exit keeps the child from running the parent's exit handlers.
        execvp(pointers[0], pointers.data());
        _exit(127);
    }

    // The variable holds whole seconds; without it the limit is 60.
    const char* guard = std::getenv("LUMOTRACE_TEST_HANG_GUARD");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(guard ? std::atoi(guard) : 60);
    int raw = 0;
    while (waitpid(child, &raw, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            // Reaps the killed child, so that no zombie outlives the exception.
            waitpid(child, &raw, 0);
            throw std::runtime_error("client still running after the hang guard: " + command.at(0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return {status, test::read_file(err_path)};
}

class example_client : public testing::Test {
protected:
    // The connection's keyboard is device 2, after the probe that made sure
    // the server listens.
    run_result send_keys(const std::vector<std::string>& args)
    {
        // The constructor retries until the server accepts, so the command starts only once the
        // server listens.
        test::client probe(server.socket_path());
        probe.close();
        std::vector<std::string> command = {LUMOTRACE_PYTHON, LUMOTRACE_SEND_KEYS_PY};
        command.insert(command.end(), args.begin(), args.end());
        return run(command, server.directory() + "/client.err");
    }

    static constexpr int device = 2;
    test::server_process server;
};

TEST_F(example_client, sends_each_argument_as_one_key_message)
{
    // The last two arguments are equal on purpose: they must arrive as two messages, not one.
    // "42,35" is a single message in which both keys are down together.
    run_result result = send_keys({server.socket_path(), "42,35", "23", "42,2", "30", "30"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test::events_of(server.records(), device), test::typed_messages({{42, 35}, {23}, {42, 2}, {30}, {30}}))
        << test::describe(test::events_of(server.records(), device));
}

TEST_F(example_client, a_missing_socket_fails)
{
    // The probe still uses the real socket; only the command gets the missing path.
    run_result result = send_keys({server.directory() + "/no-such.socket", "30"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("No such file or directory"), std::string::npos) << result.err;
}

TEST_F(example_client, wrong_usage_is_refused_before_connecting)
{
    // First no arguments at all, then a valid socket with a code that is not a number.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {server.socket_path(), "42,x"}}) {
        run_result result = send_keys(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find("Usage:"), std::string::npos) << result.err;
    }
    test::client later(server.socket_path());
    EXPECT_EQ(later.round_trip("{}"), "{}");
    // Each connection makes one lookup, so a command that connected despite its wrong usage would
    // raise the count above 3.
    EXPECT_EQ(test::count_kind(server.records(), "lookup"), 3) << "two probes and the later client, nothing else";
}

} // namespace
