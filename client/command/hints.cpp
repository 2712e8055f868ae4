// SPDX-License-Identifier: MIT
#include "hints.hpp"

#include "lumotrace/protocol.hpp"

#include "lumotrace/connection.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

namespace lumotrace::command {

namespace {

// Turns a failed connection into one line of advice, chosen by the error code. A denial leads to
// the group that owns the socket, compared with the groups of this process; a missing or silent
// socket leads to a search for the unit file. A lookup that fails makes the hint vaguer or empty
// and is not reported, since the caller already has an error to show.
constexpr const char* service_unit = "lumotrace.service";
// Where systemd looks for system units, the administrator's first.
constexpr const char* unit_directories[] = {"/etc/systemd/system", "/run/systemd/system",
                                            "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
                                            "/lib/systemd/system"};

// The group of the socket file; when the file cannot even be looked at (its
// directory denies), the directory's, which then is the one that matters.
std::optional<gid_t> owning_group(const std::string& socket_path)
{
    struct stat st {};
    if (::stat(socket_path.c_str(), &st) == 0)
        return st.st_gid;
    const std::string directory = std::filesystem::path(socket_path).parent_path();
    // A bare file name has an empty parent path, which stands for the current directory.
    if (::stat(directory.empty() ? "." : directory.c_str(), &st) == 0)
        return st.st_gid;
    return std::nullopt;
}

bool in_group(gid_t gid)
{
    // Asked separately because getgroups need not include the effective group.
    if (::getegid() == gid)
        return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    // The second call can fail if the groups changed in between, so only what it really returned
    // is searched.
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

std::string group_name(gid_t gid)
{
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    // A group without an entry is no error: the call returns 0 and leaves found null. The number
    // then serves as the name.
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_name;
    return std::to_string(gid);
}

std::string user_name()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    // Left for the shell to expand when the command is pasted.
    return "$USER";
}

std::string join_hint(const std::string& socket_path)
{
    const std::optional<gid_t> gid = owning_group(socket_path);
    // Already a member: the group is not what is missing.
    if (!gid || in_group(*gid))
        return {};
    const std::string group = group_name(*gid);
    return "only members of the group " + group + " may use it: join it (sudo usermod -a -G " + group + " " +
           user_name() + "), then log in again";
}

bool service_installed()
{
    std::error_code ignored;
    return std::any_of(std::begin(unit_directories), std::end(unit_directories), [&](const char* directory) {
        // With an error code, exists answers false for a directory it cannot look into, where it
        // would otherwise throw.
        return std::filesystem::exists(std::filesystem::path(directory) / service_unit, ignored);
    });
}

std::string start_hint()
{
    if (service_installed())
        return std::string("the service ") + service_unit +
               " is installed but does not run: start it with 'sudo systemctl start lumotrace'";
    return std::string("the service ") + service_unit +
           " is not installed (package lumotrace-server); once it is, start it with 'sudo systemctl start lumotrace'";
}

} // namespace

std::string connect_hint(const std::string& socket_path, std::error_code error)
{
    if (error == std::errc::permission_denied)
        return join_hint(socket_path);
    // Refused means that the socket file is there but nobody listens on it.
    const bool missing = error == std::errc::no_such_file_or_directory || error == std::errc::connection_refused;
    if (missing && socket_path == protocol::service_socket_path)
        return start_hint();
    return {};
}

} // namespace lumotrace::command
