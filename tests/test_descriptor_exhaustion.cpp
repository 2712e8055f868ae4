// SPDX-License-Identifier: MIT
// The server under a low descriptor limit. Every client costs it two
// descriptors, its socket and its keyboard's node, so which of the two runs
// out first depends on the parity of what is left:
// - none left: accept fails with EMFILE, even with no connection pending,
//   is dropped and retried at once (a busy loop), existing sessions go on,
//   and the next client is served as soon as one leaves;
// - one left: the accept succeeds, the keyboard's open fails with EMFILE,
//   and the server stops, as for any keyboard that cannot be made.
#include "client.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using test::client;
using test::count_kind;
using test::events_of;
using test::record;
using test::server_config;
using test::server_process;
using test::typed;

namespace {

server_config with_limit(unsigned long limit)
{
    server_config config;
    config.max_files = limit;
    return config;
}

// The server's descriptors numbered below the limit: only those take room,
// and descriptors inherited from whatever started the tests may sit higher.
int used_below(const server_process& server, unsigned long limit)
{
    int used = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd"))
        used += std::stoul(entry.path().filename().string()) < limit;
    return used;
}

// The first client sends a message that is rejected: under the sanitizers,
// the first exception on a coroutine stack makes the runtime open its report
// file for a warning, and that must happen while descriptors are left.
client first_client(const server_process& server)
{
    client peer(server.socket_path());
    EXPECT_EQ(peer.round_trip("{"), "{");
    return peer;
}

// A limit that leaves `spare` (0 or 1) descriptors free after the most
// clients, found on a server without a limit, which holds the same ones.
unsigned long limit_leaving(int spare)
{
    server_process probe;
    client peer = first_client(probe);
    unsigned long limit = 24;
    while ((limit - static_cast<unsigned long>(used_below(probe, limit))) % 2 != static_cast<unsigned long>(spare))
        ++limit;
    return limit;
}

// Connects served clients while at least two descriptors are free.
std::vector<client> fill(const server_process& server, unsigned long limit)
{
    std::vector<client> clients;
    clients.push_back(first_client(server));
    while (static_cast<unsigned long>(used_below(server, limit)) + 2 <= limit && clients.size() < 1000) {
        clients.emplace_back(server.socket_path());
        EXPECT_EQ(clients.back().round_trip(""), "");
    }
    return clients;
}

// User plus system CPU time of the process, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses.
    std::istringstream fields(content.substr(content.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A figure for the report, not a check: the share of one CPU the server
// used over about a second.
double cpu_share(pid_t pid)
{
    auto start = std::chrono::steady_clock::now();
    double before = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double used = cpu_seconds(pid) - before;
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    return used / wall.count();
}

int destroys(const std::vector<record>& records, int device)
{
    int n = 0;
    for (const auto& r : records)
        n += r.kind == "ioctl" && r.device == device && r.fields.at(0) == "5502";
    return n;
}

} // namespace

TEST(descriptor_exhaustion, failed_accepts_are_retried_and_a_leaving_client_makes_room)
{
    unsigned long limit = limit_leaving(0);
    server_process server(with_limit(limit));
    double idle = cpu_share(server.pid());
    std::vector<client> clients = fill(server, limit);
    ASSERT_EQ(static_cast<unsigned long>(used_below(server, limit)), limit);
    int served = static_cast<int>(clients.size());
    // accept fails with EMFILE as soon as the table is full, whether or
    // not a connection is pending, so the loop spins from here on.
    double exhausted = cpu_share(server.pid());
    std::cout << "[ figures  ] server CPU share, idle: " << idle << ", descriptors exhausted: " << exhausted << "\n";
    ::testing::Test::RecordProperty("cpu_share_idle", std::to_string(idle));
    ::testing::Test::RecordProperty("cpu_share_exhausted", std::to_string(exhausted));

    // Its connection waits in the listen queue while every accept fails.
    client waiting(server.socket_path());
    std::string message = "{\"keycodes\":[50]}";
    waiting.send(message);

    // The sessions that exist go on meanwhile, and nothing is reported.
    EXPECT_EQ(clients.front().round_trip("{\"keycodes\":[51]}"), "{\"keycodes\":[51]}");
    EXPECT_TRUE(server.running());
    EXPECT_EQ(count_kind(server.records(), "open"), served);
    EXPECT_EQ(server.err(), "");

    // One client leaves; its two descriptors go to the waiting one.
    clients.back().close();
    EXPECT_EQ(waiting.receive(), message);
    auto records = server.records();
    EXPECT_EQ(destroys(records, served), 1);
    EXPECT_EQ(events_of(records, served + 1), typed({50}));
    EXPECT_EQ(events_of(records, 1), typed({51}));
    EXPECT_EQ(server.err(), std::string(std::strerror(EPIPE)) + "\n");
    EXPECT_EQ(static_cast<unsigned long>(used_below(server, limit)), limit);
    EXPECT_TRUE(server.running());
}

TEST(descriptor_exhaustion, a_keyboard_node_that_cannot_be_opened_stops_the_server)
{
    unsigned long limit = limit_leaving(1);
    server_process server(with_limit(limit));
    std::vector<client> clients = fill(server, limit);
    ASSERT_EQ(static_cast<unsigned long>(used_below(server, limit)) + 1, limit);
    int served = static_cast<int>(clients.size());

    // Accepted with the last descriptor; the keyboard has none left.
    client last(server.socket_path());
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.err(), std::string("Exception: open /dev/uinput: ") + std::strerror(EMFILE) + "\n");
    std::string paths;
    for (int i = 0; i <= served; ++i)
        paths += "/dev/uinput\n";
    EXPECT_EQ(server.out(), paths);

    auto records = server.records();
    EXPECT_EQ(count_kind(records, "open", served + 1), 1);
    for (const auto& r : records) {
        if (r.kind == "open" && r.device == served + 1) {
            EXPECT_EQ(r.fields, (std::vector<std::string>{"801", "-1", std::to_string(EMFILE)}));
        }
    }
    // The teardown removed every keyboard that existed.
    for (int device = 1; device <= served; ++device) {
        EXPECT_EQ(destroys(records, device), 1) << "device " << device;
        EXPECT_EQ(count_kind(records, "close", device), 1) << "device " << device;
    }
    // Every connection, the last one included, is closed.
    EXPECT_EQ(last.receive(), "");
    EXPECT_EQ(clients.front().receive(), "");
}
