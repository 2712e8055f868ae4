// SPDX-License-Identifier: MIT
#include "process.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace test {

// Gives tests a scratch directory, child processes with redirected streams, a count of a process's
// open descriptors, and a connection to a server that may still be starting. spawn returns without
// waiting, so its caller must reap the child. A child that cannot be set up or executed shows this
// only through exit code 126 or 127, since it cannot throw to the parent.
std::string make_scratch_directory(const std::string& prefix)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed");
    return buffer.data();
}

// The pointers lead into the given strings, which must outlive them unchanged; exec needs the
// closing null.
std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (auto& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

pid_t spawn(std::vector<std::string> argv, std::vector<std::string> envp, int input,
            const std::string& out_path, const std::string& err_path, rlim_t max_files)
{
    // Built before the fork, so that the child need not allocate memory between fork and exec.
    std::vector<char*> argv_pointers = c_strings(argv);
    std::vector<char*> env_pointers = c_strings(envp);
    pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        int in = input >= 0 ? input : ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        // The duplicates on 0 to 2 remain; closing the originals keeps extra descriptors out of
        // the new program.
        for (int fd : {in, out, err})
            if (fd > 2)
                ::close(fd);
        // 0 keeps the inherited limit. It is set after the files are opened, so a low limit cannot
        // make those opens fail.
        if (max_files) {
            rlimit limit{max_files, max_files};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // No PATH search, so argv[0] must be a path; envp is the program's whole environment.
        execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
        _exit(127);
    }
    return child;
}

// Gives 0 rather than throwing if the process is gone or its descriptors cannot be listed.
int descriptor_count(pid_t pid)
{
    int count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

int connect_seqpacket(const std::string& socket_path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves room for the terminating zero: with Linux's 108-byte sun_path, 107 bytes is the
    // longest path.
    if (socket_path.size() >= sizeof address.sun_path)
        throw std::invalid_argument("socket path too long");
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        // A new socket for each try, since POSIX leaves a socket's state unspecified after a
        // failed connect.
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::system_error(errno, std::system_category(), "socket");
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        // Saved first, because close may change errno.
        int error = errno;
        ::close(fd);
        // Between bind and listen the path exists but refuses.
        if ((error != ECONNREFUSED && error != ENOENT && error != EAGAIN) ||
            std::chrono::steady_clock::now() > deadline)
            throw std::system_error(error, std::system_category(), "connect");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace test
