// The example clients typing on the real server: each character must arrive
// as one key message with the key codes of a US layout, Shift first.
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
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct run_result {
    int status;
    std::string err;
};

// Runs a command to its end, under the hang guard; stderr goes to err_path.
run_result run(const std::vector<std::string>& command, const std::string& err_path)
{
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
        execvp(pointers[0], pointers.data());
        _exit(127);
    }

    const char* guard = std::getenv("LUMOTRACE_TEST_HANG_GUARD");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(guard ? std::atoi(guard) : 60);
    int raw = 0;
    while (waitpid(child, &raw, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            waitpid(child, &raw, 0);
            throw std::runtime_error("client still running after the hang guard: " + command.at(0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return {status, test::read_file(err_path)};
}

struct example {
    const char* name;
    std::vector<std::string> command; // before the arguments
};

void PrintTo(const example& e, std::ostream* out)
{
    *out << e.name;
}

std::vector<example> examples()
{
    std::vector<example> list;
    std::vector<std::string> cpp = test::split(LUMOTRACE_EMULATOR, ';');
    cpp.push_back(LUMOTRACE_TYPE_TEXT_PATH);
    list.push_back({"cpp", cpp});
    list.push_back({"python", {LUMOTRACE_PYTHON, LUMOTRACE_TYPE_TEXT_PY}});
    return list;
}

using strokes = std::vector<std::vector<std::uint16_t>>;

std::vector<test::key_event> typed_strokes(const strokes& keys)
{
    std::vector<test::key_event> events;
    for (const auto& codes : keys) {
        auto one = test::typed(codes);
        events.insert(events.end(), one.begin(), one.end());
    }
    return events;
}

class example_client : public testing::TestWithParam<example> {
protected:
    // Runs the example with its settling delay off; the connection's
    // keyboard is device 2, after the probe that made sure the server
    // listens.
    run_result type(const std::vector<std::string>& args)
    {
        test::client probe(server.socket_path());
        probe.close();
        std::vector<std::string> command = GetParam().command;
        command.insert(command.end(), {"--delay", "0"});
        command.insert(command.end(), args.begin(), args.end());
        return run(command, server.directory() + "/client.err");
    }

    static constexpr int device = 2;
    test::server_process server;
};

TEST_P(example_client, types_each_character_with_us_key_codes)
{
    struct text_case {
        std::string text;
        strokes keys;
    };
    const text_case cases[] = {
        {"Hi!", {{42, 35}, {23}, {42, 2}}},
        {"a Z\n", {{30}, {57}, {42, 44}, {28}}},
        {"0-=/\t", {{11}, {12}, {13}, {53}, {15}}},
        {"~|{\"", {{42, 41}, {42, 43}, {42, 26}, {42, 40}}},
        {"`\\.;mk", {{41}, {43}, {52}, {39}, {50}, {37}}},
    };
    int next_device = device;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        run_result result = type({server.socket_path(), c.text});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(test::events_of(server.records(), next_device), typed_strokes(c.keys))
            << test::describe(test::events_of(server.records(), next_device));
        next_device += 2;
    }
}

TEST_P(example_client, repeated_characters_are_separate_messages)
{
    run_result result = type({server.socket_path(), "ll"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test::events_of(server.records(), device), typed_strokes({{38}, {38}}));
}

TEST_P(example_client, an_unmappable_character_types_nothing)
{
    run_result result = type({server.socket_path(), "ab\xc3\xa9"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("US layout"), std::string::npos) << result.err;
    // Not even the characters before it: the client never connects. Once a
    // later client has its echo, the server has accepted every earlier one.
    test::client later(server.socket_path());
    EXPECT_EQ(later.round_trip("{}"), "{}");
    EXPECT_EQ(test::count_kind(server.records(), "lookup"), 2) << "probe, later client, nothing else";
}

TEST_P(example_client, a_missing_socket_fails)
{
    run_result result = type({server.directory() + "/no-such.socket", "a"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("No such file or directory"), std::string::npos) << result.err;
}

TEST_P(example_client, wrong_usage_is_refused)
{
    run_result result = type({server.socket_path()});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("Usage:"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(examples, example_client, testing::ValuesIn(examples()),
                         [](const testing::TestParamInfo<example>& info) { return info.param.name; });

} // namespace
