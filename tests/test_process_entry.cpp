// SPDX-License-Identifier: MIT
// The command line, the socket path and the listener.
#include "client.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using test::client;
using test::server_config;
using test::server_process;

namespace {

// Compared whole with what the server wrote to its error stream, so both line ends count.
const char usage[] = "Usage: lumotrace_server <file> (e.g. /tmp/ovex-lumotrace.socket)\n"
                     "*** WARNING: existing file is removed ***\n";

// A missing path gives false, as stat then fails; stat follows symbolic links, so a link to a
// socket would count as one.
bool is_socket(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A scratch directory of the test's own, for paths the server must not own.
struct scratch_dir {
    // The process id keeps test programs running side by side apart, the object's address keeps
    // two live directories of one program apart.
    fs::path path = fs::temp_directory_path() / ("lumotrace-entry-" + std::to_string(getpid()) + "-" +
                                                  std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    scratch_dir() { fs::create_directories(path); }
    ~scratch_dir() { fs::remove_all(path); }
};

} // namespace

TEST(command_line, wrong_argument_count_prints_usage_and_touches_nothing)
{
    scratch_dir dir;
    std::string existing = (dir.path / "keep").string();
    std::ofstream(existing) << "x";
    // No argument and two arguments, the counts on either side of the right one.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{existing, existing}}) {
        server_config config;
        config.args = args;
        server_process server(config);
        EXPECT_EQ(server.wait_exit(), 1);
        EXPECT_EQ(server.err(), usage);
        EXPECT_EQ(server.out(), "");
        // The file is named by both arguments of the second round, so a server that removed its
        // target before counting arguments would fail here.
        EXPECT_TRUE(fs::is_regular_file(existing));
    }
}

TEST(socket_path, whatever_stands_there_is_replaced_by_the_socket)
{
    scratch_dir dir;
    struct {
        const char* name;
        void (*make)(const std::string& path);
    } cases[] = {
        {"regular file", [](const std::string& p) { std::ofstream(p) << "stale"; }},
        {"empty directory", [](const std::string& p) { fs::create_directory(p); }},
        {"stale socket",
         [](const std::string& p) {
             // Closing a bound Unix socket leaves its file behind, which is just the stale socket
             // this case needs.
             int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             std::strcpy(a.sun_path, p.c_str());
             // ASSERT_EQ returns from the lambda only, not from the test, and needs a function
             // returning void.
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
             close(fd);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = (dir.path / "s").string();
        c.make(path);
        server_config config;
        config.args = std::vector<std::string>{path};
        server_process server(config);
        client peer(path);
        EXPECT_EQ(peer.round_trip("hello"), "hello");
        EXPECT_TRUE(is_socket(path));
        server.kill();
        // The program never removes its socket file.
        EXPECT_TRUE(is_socket(path));
        // The next case makes its own thing under the same name, and bind, for one, fails on a
        // name already taken.
        fs::remove(path);
    }
}

TEST(socket_path, a_path_of_107_bytes_works_and_one_of_108_is_refused)
{
    scratch_dir dir;
    std::string base = dir.path.string() + "/";
    // Keeps the unsigned subtractions below from wrapping round and leaves room for a file name: a
    // base of 40 bytes gets 67 letters for the path of 107.
    ASSERT_LT(base.size(), 100u);

    // sun_path holds 108 bytes on Linux, so 107 is the longest path that still has room for its
    // terminating zero.
    std::string longest = base + std::string(107 - base.size(), 'a');
    ASSERT_EQ(longest.size(), 107u);
    {
        server_config config;
        config.args = std::vector<std::string>{longest};
        server_process server(config);
        client peer(longest);
        EXPECT_EQ(peer.round_trip("x"), "x");
    }

    std::string too_long = base + std::string(108 - base.size(), 'b');
    // Something must stand at the path for the last check to show that the removal comes before
    // the refusal.
    std::ofstream(too_long) << "removed before the refusal";
    server_config config;
    config.args = std::vector<std::string>{too_long};
    server_process server(config);
    EXPECT_EQ(server.wait_exit(), 1);
    // Unlike the errors in the next test, this one carries no "bind: " before the reason.
    EXPECT_EQ(server.err(), std::string("Exception: ") + std::strerror(ENAMETOOLONG) + "\n");
    EXPECT_FALSE(fs::exists(too_long));
}

TEST(socket_path, an_unbindable_path_is_fatal_with_the_bind_error)
{
    scratch_dir dir;
    // The child makes "full" a directory that a plain remove can't take away, so bind finds the
    // name in use; "missing" is never made, which gives ENOENT.
    fs::create_directories(dir.path / "full" / "child");
    struct {
        std::string path;
        int error;
    } cases[] = {
        {(dir.path / "missing" / "s").string(), ENOENT},
        {(dir.path / "full").string(), EADDRINUSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        server_config config;
        config.args = std::vector<std::string>{c.path};
        server_process server(config);
        EXPECT_EQ(server.wait_exit(), 1);
        EXPECT_EQ(server.err(), std::string("Exception: bind: ") + std::strerror(c.error) + "\n");
        EXPECT_EQ(server.out(), "");
    }
    // Replacing what stands at the path must not go as far as deleting a directory's contents.
    EXPECT_TRUE(fs::is_directory(dir.path / "full" / "child"));
}

TEST(socket_path, a_second_server_takes_the_path_over)
{
    server_process first;
    client old_peer(first.socket_path());
    EXPECT_EQ(old_peer.round_trip("one"), "one");

    // The inode number tells the first server's socket file from the one that replaces it under
    // the same name.
    struct stat before;
    ASSERT_EQ(stat(first.socket_path().c_str(), &before), 0);
    server_config config;
    config.args = std::vector<std::string>{first.socket_path()};
    server_process second(config);
    // The second server has bound once the socket file is a new one.
    struct stat now;
    // Up to 12000 waits of 5 ms, about a minute. A failing stat just means another round, since
    // the path may be briefly absent between removal and bind.
    for (int i = 0; i < 12000 && !(stat(first.socket_path().c_str(), &now) == 0 && now.st_ino != before.st_ino); ++i)
        usleep(5000);
    ASSERT_NE(now.st_ino, before.st_ino);
    client new_peer(first.socket_path());
    EXPECT_EQ(new_peer.round_trip("two"), "two");
    // An established connection doesn't depend on the socket file, so the first server still
    // answers its client after losing the path.
    EXPECT_EQ(old_peer.round_trip("still one"), "still one");
    // The new client's keyboard was made by the second server only.
    EXPECT_EQ(test::count_kind(first.records(), "open"), 1);
    EXPECT_EQ(test::count_kind(second.records(), "open"), 1);
}
