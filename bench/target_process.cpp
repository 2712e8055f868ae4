// SPDX-License-Identifier: MIT
#include "target_process.hpp"

#include "floor_loop.hpp"
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

// Runs the floor or the server as a child process with a scratch directory and socket of its own,
// and observes it from outside through /proc. The factories server and floor return only once the
// socket exists, so callers can connect at once. A single object owns the child and the directory
// at any time; its destructor kills and reaps the one and deletes the other, also when starting
// fails halfway.
extern char** environ;

namespace bench {

namespace {

// Only a hang guard: nothing here is timed.
constexpr auto patience = std::chrono::seconds(60);

// The benchmark's own environment without any fake layer settings, so
// that no record is logged, plus the preload and the /dev/null sink.
std::vector<std::string> server_environment(const std::string& fake)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // rfind with position 0 tests only for a prefix. An inherited LD_PRELOAD is dropped rather
        // than followed by a second entry, since a lookup may take the first of two.
        if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("FAKE_PLATFORM_", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("LD_PRELOAD=" + fake);
    env.push_back("FAKE_PLATFORM_SINK=/dev/null");
    return env;
}

// In the child: stdout to /dev/null, stderr to the scratch file.
void redirect_streams(const std::string& err_path)
{
    int null = ::open("/dev/null", O_RDWR);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Leaves by _exit, because an exception would unwind the child's copy of the parent's stack,
    // where a target_process destructor would delete the scratch directory.
    if (null < 0 || err < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0)
        _exit(126);
    ::close(null);
    ::close(err);
}

} // namespace

// Members are initialized in declaration order, so scratch has to be declared before socket, which
// is built from it.
target_process::target_process() : scratch(test::make_scratch_directory("lumotrace-bench")), socket(scratch + "/bench.socket") {}

target_process::target_process(target_process&& other) noexcept
    : scratch(std::move(other.scratch)), socket(std::move(other.socket)), child(other.child)
{
    // Disarms the source, whose destructor then neither kills the child nor deletes the directory.
    // The explicit clear is needed because a moved-from string has unspecified content.
    other.child = -1;
    other.scratch.clear();
}

void target_process::start(std::vector<std::string> argv, std::vector<std::string> env)
{
    // The pointer arrays and the path are built before the fork, so the child allocates nothing on
    // its way to execve.
    std::vector<char*> argv_pointers = test::c_strings(argv);
    std::vector<char*> env_pointers = test::c_strings(env);
    std::string err_path = scratch + "/stderr";
    child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        redirect_streams(err_path);
        execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
        // Reached only when execve fails. The parent then sees the child's exit in
        // wait_until_listening.
        _exit(127);
    }
    wait_until_listening();
}

target_process target_process::server(const server_paths& paths)
{
    target_process p;
    p.start({paths.server, p.socket}, server_environment(paths.fake));
    return p;
}

target_process target_process::floor(std::size_t codes, bool one_client)
{
    target_process p;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    // Runs the benchmark's own executable again with the five arguments floor_main checks for; 256
    // codes and one client end in "256" and "1".
    p.start({"/proc/self/exe", "--floor", p.socket, std::to_string(codes), one_client ? "1" : "0"}, env);
    return p;
}

// Returns false when the arguments do not ask for the floor, so the caller can carry on as the
// benchmark.
bool floor_main(int argc, char* argv[])
{
    if (argc != 5 || std::string(argv[1]) != "--floor")
        return false;
    try {
        run_floor(argv[2], std::stoul(argv[3]), std::string(argv[4]) == "1");
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        std::exit(1);
    }
}

target_process::~target_process()
{
    if (child > 0) {
        ::kill(child, SIGKILL);
        int status = 0;
        // Reaps the killed child, which would otherwise remain as a zombie.
        waitpid(child, &status, 0);
    }
    if (!scratch.empty()) {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    }
}

void target_process::wait_until_listening()
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            // The child is already reaped here and its number may be reused, so the destructor
            // must not signal it.
            child = -1;
            throw std::runtime_error("the process under measurement exited: " + errors());
        }
        // Bind and listen follow each other at once; a connection that
        // comes in between is refused and retried by the client.
        struct stat info;
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
            return;
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the process under measurement does not listen");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

long target_process::resident_kib() const
{
    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    // Also reached when the status file cannot be opened, or when the process has exited and no
    // longer reports memory.
    throw std::runtime_error("no VmRSS for the process under measurement");
}

int target_process::open_descriptors() const
{
    return test::descriptor_count(child);
}

void target_process::wait_for_descriptors(int at_most) const
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    // Polls for at most the given count, not for equality, so a process that settles below its
    // earlier level also passes.
    while (open_descriptors() > at_most) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the process under measurement keeps its connections");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string target_process::errors() const
{
    std::ifstream in(scratch + "/stderr");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace bench
