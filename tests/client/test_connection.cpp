// SPDX-License-Identifier: MIT
// The connection against a scripted stand-in for the server: the waits at
// both ends, and what a closed connection or a wrong echo reports.
#include "scripted_server.hpp"

#include "process.hpp"

#include "lumotrace/connection.hpp"
#include "lumotrace/desktop.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using lumotrace::connection;
using lumotrace::connection_error;
using lumotrace::key_message;
using lumotrace::typing_options;

// Takes both waits out, for cases that check something other than time.
typing_options quick()
{
    typing_options options;
    options.wait_after_connect = 0ms;
    options.linger = 0ms;
    return options;
}

// Message i holds the single keycode 30 + i % 10, so neighbours always differ and an echo that is
// out of place can be told from the right one.
std::vector<key_message> letters(std::size_t count)
{
    std::vector<key_message> messages;
    for (std::size_t i = 0; i < count; ++i)
        messages.push_back({static_cast<unsigned short>(30 + i % 10)});
    return messages;
}

// Turns the outcome into text to compare. The fallback matches no expected message, so a call that
// does not throw fails the comparison; exceptions of other types pass through and fail the test.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const connection_error& e) {
        return e.what();
    }
    return "no connection_error";
}

TEST(connection, sends_each_message_as_one_datagram_in_order)
{
    test::scripted_server server;
    connection keyboard(server.socket_path(), quick());
    // The empty message is there on purpose: it must still go out as a datagram with an empty list
    // and count as one of the four.
    keyboard.type({{42, 35}, {23}, {}, {42, 2}});
    EXPECT_EQ(keyboard.messages_typed(), 4u);
    // Closes the connection, which completes what the server has to report, although the object
    // lives on to the end of the test.
    keyboard.finish();
    std::vector<std::string> expected = {R"({"keycodes":[42,35]})", R"({"keycodes":[23]})", R"({"keycodes":[]})",
                                         R"({"keycodes":[42,2]})"};
    EXPECT_EQ(server.result().received, expected);
}

TEST(connection, waits_after_connecting_and_lingers_after_the_last_echo_at_the_defaults)
{
    test::scripted_server server;
    // Taken before the constructor connects, so the measured gap can only be longer than the real
    // wait and the lower bounds below hold on a slow machine.
    auto before = test::served::clock::now();
    connection keyboard(server.socket_path());
    keyboard.type(letters(3));
    keyboard.finish();
    test::served s = server.result();
    // The times are optional, as a server that received nothing has none; they are dereferenced
    // below.
    ASSERT_TRUE(s.first_received_at && s.last_echo_at && s.closed_at);
    // No keyboard appears for the scripted server: the wait runs to its
    // bound, or, where nothing can be watched, is the blind one.
    if (keyboard.keyboard_readiness() == connection::readiness::bound_passed)
        EXPECT_GE(*s.first_received_at - before, lumotrace::default_wait_after_connect);
    else
        EXPECT_GE(*s.first_received_at - before, lumotrace::unwatched_wait);
    // The else branch above would also accept not_watched, so that value is ruled out here.
    EXPECT_NE(keyboard.keyboard_readiness(), connection::readiness::not_watched);
    EXPECT_GE(*s.closed_at - *s.last_echo_at, lumotrace::default_linger);
}

TEST(connection, lingers_as_long_as_asked)
{
    test::scripted_server server;
    typing_options options = quick();
    // Only the linger is set and the wait after connecting stays zero, so the time measured at the
    // end is due to this option.
    options.linger = 250ms;
    connection keyboard(server.socket_path(), options);
    keyboard.type(letters(2));
    keyboard.finish();
    test::served s = server.result();
    ASSERT_TRUE(s.last_echo_at && s.closed_at);
    EXPECT_GE(*s.closed_at - *s.last_echo_at, 250ms);
}

TEST(connection, a_server_that_closes_mid_text_is_reported_with_what_was_typed)
{
    // The first number is how many messages the server echoes before it closes, so 3 of the 10
    // count as typed.
    test::scripted_server server({3, std::nullopt});
    connection keyboard(server.socket_path(), quick());
    EXPECT_EQ(error_of([&] { keyboard.type(letters(10)); }), "the server closed the connection: 3 of 10 messages typed");
    EXPECT_EQ(keyboard.messages_typed(), 3u);
}

TEST(connection, counts_each_text_on_its_own)
{
    // The server closes after 5 messages in all: 4 belong to the first text, which leaves 1 of 3
    // for the second. The error counts within its text, while messages_typed goes on over the
    // whole connection and gives 5.
    test::scripted_server server({5, std::nullopt});
    connection keyboard(server.socket_path(), quick());
    keyboard.type(letters(4));
    EXPECT_EQ(error_of([&] { keyboard.type(letters(3)); }), "the server closed the connection: 1 of 3 messages typed");
    EXPECT_EQ(keyboard.messages_typed(), 5u);
}

TEST(connection, a_wrong_echo_is_an_error)
{
    // The wrong echo is chosen by position from zero: message 0, keycode 30, is echoed correctly
    // and counts as typed, and message 1, keycode 31, gets the wrong answer.
    test::scripted_server server({std::nullopt, 1});
    connection keyboard(server.socket_path(), quick());
    EXPECT_EQ(error_of([&] { keyboard.type(letters(5)); }),
              R"(wrong echo from the server: sent {"keycodes":[31]}, received {"keycodes":[1]}: 1 of 5 messages typed)");
}

class connect_failure : public testing::Test {
protected:
    std::string directory = test::make_scratch_directory("lumotrace-connect");
    // Runs after a failed ASSERT too, so the directory goes away whichever way the case ends.
    ~connect_failure() override { std::filesystem::remove_all(directory); }
};

TEST_F(connect_failure, names_the_path_and_the_system_message)
{
    // The file exists but nobody listens on it; Linux reports that as a refused connection, not as
    // a wrong file type.
    std::string file = directory + "/plain-file";
    std::ofstream(file) << "not a socket";

    std::string stream_socket = directory + "/stream.socket";
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first, so the copied path stays terminated. The memcpy checks no length: the scratch
    // path has to be shorter than sun_path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, stream_socket.data(), stream_socket.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    // The 120 characters alone exceed the 108 bytes of sun_path on Linux, yet are a valid file
    // name, so the limit met here is that of the socket address.
    std::string too_long = directory + "/" + std::string(120, 'x');
    struct failing {
        std::string path;
        std::string reason;
    };
    const failing cases[] = {
        {directory + "/no-such.socket", "No such file or directory"},
        {file, "Connection refused"},
        {stream_socket, "Protocol wrong type for socket"},
        {too_long, "File name too long"},
        {directory + "/missing/server.socket", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Nothing is typed in the lambda: the constructor itself must throw.
        EXPECT_EQ(error_of([&] { connection keyboard(c.path, quick()); }),
                  "cannot connect to " + c.path + ": " + c.reason);
    }
    ::close(listener);
}

TEST(default_socket_path, is_the_service_socket_unless_lumotrace_socket_is_set)
{
    ::unsetenv("LUMOTRACE_SOCKET");
    EXPECT_EQ(lumotrace::default_socket_path(), "/run/lumotrace/lumotrace.socket");
    ::setenv("LUMOTRACE_SOCKET", "", 1);
    // A variable that is set but empty counts as not set. The variable belongs to the whole
    // process, which is why the test clears it at both ends.
    EXPECT_EQ(lumotrace::default_socket_path(), "/run/lumotrace/lumotrace.socket");
    ::setenv("LUMOTRACE_SOCKET", "/tmp/elsewhere.socket", 1);
    EXPECT_EQ(lumotrace::default_socket_path(), "/tmp/elsewhere.socket");
    ::unsetenv("LUMOTRACE_SOCKET");
}

} // namespace
