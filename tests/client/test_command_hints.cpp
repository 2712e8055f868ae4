// SPDX-License-Identifier: MIT
// What lumotrace-type says when it cannot reach the server: a user outside
// the socket's group is told which group to join (the real server on the
// fake platform layer, the command under another uid), and a missing
// service's socket is explained by whether the service is installed.
#include "command_process.hpp"

#include "client.hpp"
#include "platform_log.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Serves as both the uid and the gid of the command, so neither the owner bits of root's files nor
// a group of root's apply to it.
constexpr uid_t nobody = 65534;

// Gives (gid_t)-1 when the system has no such group. SetUp must filter that value out, because
// chown takes it as "leave the group as it is" and the cases would then test the wrong group.
gid_t group_id(const char* name)
{
    const group* g = ::getgrnam(name);
    return g ? g->gr_gid : static_cast<gid_t>(-1);
}

// The command as nobody, in no group but the given one.
std::vector<std::string> as_nobody(const std::string& extra_group = "")
{
    std::vector<std::string> wrapper = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody),
                                        "--regid=" + std::to_string(nobody)};
    // setpriv wants to be told what becomes of the supplementary groups when the gid changes.
    // Clearing them also drops those inherited from root, which could otherwise let the command
    // through.
    wrapper.push_back(extra_group.empty() ? "--clear-groups" : "--groups=" + extra_group);
    return wrapper;
}

// The owner stays root, so the group and other bits decide what nobody may do. A failing ASSERT
// leaves only this function: the calling case is marked failed but runs on.
void set_owner(const std::string& path, gid_t gid, mode_t mode)
{
    ASSERT_EQ(::chown(path.c_str(), 0, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Each case gets its own server and sets owner and mode of the socket and its directory before the
// command runs against them.
class command_hints : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the case's body from running, so no case reaches the server
        // while the optional is still empty.
        if (::getuid() != 0)
            GTEST_SKIP() << "needs root to run the command as another user";
        daemon_gid = group_id("daemon");
        bin_gid = group_id("bin");
        if (daemon_gid == static_cast<gid_t>(-1) || bin_gid == static_cast<gid_t>(-1))
            GTEST_SKIP() << "needs the groups daemon and bin";
        server.emplace();
    }

    // Runs the command behind the wrapper with both waits at zero, so a case takes no longer than
    // connecting and typing one letter.
    test::command_result type_as(const std::vector<std::string>& wrapper)
    {
        return test::run_command({"-l", "us", "--socket", server->socket_path(), "--wait", "0", "--linger", "0", "a"},
                                 {}, "",
                                 wrapper);
    }

    gid_t daemon_gid = 0, bin_gid = 0;
    std::optional<test::server_process> server;
};

TEST_F(command_hints, a_user_outside_the_sockets_group_is_told_to_join_it)
{
    // Everybody may pass the directory, so it is the socket's 0660 that refuses: connecting needs
    // write permission on the socket, and nobody is neither root nor in daemon.
    set_owner(server->directory(), 0, 0755);
    set_owner(server->socket_path(), daemon_gid, 0660);
    test::command_result r = type_as(as_nobody());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lumotrace-type: cannot connect to " + server->socket_path() +
                         ": Permission denied\n"
                         "lumotrace-type: hint: only members of the group daemon may use it: join it "
                         "(sudo usermod -a -G daemon nobody), then log in again\n");
}

TEST_F(command_hints, where_the_directory_denies_its_group_is_named)
{
    // Now the directory refuses first, as nobody cannot search it. The hint must name bin, since
    // joining daemon, the socket's group, would not open the way.
    set_owner(server->directory(), bin_gid, 0750);
    set_owner(server->socket_path(), daemon_gid, 0660);
    test::command_result r = type_as(as_nobody());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(": Permission denied\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("hint: only members of the group bin may use it"), std::string::npos) << r.err;
}

TEST_F(command_hints, a_member_types_and_gets_no_hint)
{
    // Membership of bin has to open both steps: r-x on the directory to reach the socket, rw on
    // the socket to connect.
    set_owner(server->directory(), bin_gid, 0750);
    set_owner(server->socket_path(), bin_gid, 0660);
    test::command_result r = type_as(as_nobody("bin"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The command makes the first connection to this server, hence device 1; 'a' on the us layout
    // is keycode 30.
    EXPECT_EQ(test::events_of(server->records(), 1), test::typed_messages({{30}}));
}

// The service's own socket, in a mount namespace whose /run is empty and
// whose unit directories hold only what the case puts there.
test::command_result type_without_the_service(bool installed)
{
    // Exit status 99 keeps a failed mount apart from the command's own status 1. The word after
    // the script becomes $0 and selects the case; the command follows as "$@", and exec makes its
    // status that of the whole run. An empty unit file is enough to count as installed.
    const std::string script =
        "mount -t tmpfs tmpfs /run || exit 99\n"
        "for d in /etc/systemd/system /usr/local/lib/systemd/system /usr/lib/systemd/system "
        "/lib/systemd/system; do\n"
        "    [ -d \"$d\" ] && { mount -t tmpfs tmpfs \"$d\" || exit 99; }\n"
        "done\n"
        "mkdir -p /etc/systemd/system || exit 99\n"
        "[ \"$0\" = installed ] && : >/etc/systemd/system/lumotrace.service\n"
        "exec \"$@\"\n";
    // No --socket is given, so the command takes the service's default path, which the empty /run
    // cannot hold.
    return test::run_command({"-l", "us", "--wait", "0", "a"}, {}, "",
                             {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, installed ? "installed" : "missing"});
}

TEST(command_hint, a_missing_service_socket_says_whether_the_service_is_installed)
{
    // Being root is not enough where a container forbids new mount namespaces, so one is tried out
    // first.
    if (::getuid() != 0 || std::system("unshare --mount true") != 0)
        GTEST_SKIP() << "needs root and mount namespaces";
    // Both runs must fail with this same line; only the hint after it may differ.
    const std::string refused = "lumotrace-type: cannot connect to /run/lumotrace/lumotrace.socket: "
                                "No such file or directory\n";
    test::command_result r = type_without_the_service(false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused + "lumotrace-type: hint: the service lumotrace.service is not installed (package "
                               "lumotrace-server); once it is, start it with 'sudo systemctl start lumotrace'\n");
    r = type_without_the_service(true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused + "lumotrace-type: hint: the service lumotrace.service is installed but does not "
                               "run: start it with 'sudo systemctl start lumotrace'\n");
}

// Comparing the whole of standard error, not a part of it, is what proves that no hint follows for
// a path that is not the service's own.
TEST(command_hint, another_missing_socket_has_no_service_hint)
{
    test::command_result r = test::run_command({"-l", "us", "--socket", "/nonexistent/lumotrace.socket", "a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lumotrace-type: cannot connect to /nonexistent/lumotrace.socket: No such file or directory\n");
}

} // namespace
