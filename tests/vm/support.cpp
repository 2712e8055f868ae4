// SPDX-License-Identifier: MIT
#include "support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vm {

// The exception keeps errno as its code, so a catch can tell one error from another, as
// type_and_read does with ENOENT.
void throw_errno(const std::string& step)
{
    throw std::system_error(errno, std::system_category(), step);
}

// The source is left at -1; otherwise both destructors would close the same descriptor.
unique_fd::unique_fd(unique_fd&& other) noexcept : fd(other.fd)
{
    other.fd = -1;
}

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept
{
    // Without this test a self-move would close the descriptor and end up holding -1.
    if (this != &other) {
        reset();
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

void unique_fd::reset()
{
    // 0 is a valid descriptor and -1 means none, so a second reset does nothing.
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool path_exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow a symbolic link, so a dangling link exists too. Any failure counts as
    // absent.
    return lstat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string printable(const std::string& text, std::size_t limit)
{
    std::string out;
    // limit counts bytes of text, not of the result, where one byte can become four characters: a
    // newline turns into \x0a.
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    if (text.size() > limit)
        out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}

namespace {

int open_output(const std::string& path)
{
    // Truncation drops what an earlier child with the same prefix wrote, so out() and err() show
    // this one alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw_errno("open " + path);
    return fd;
}

} // namespace

namespace {

// NUL-terminated copies of the strings and the pointer array that execve
// takes, made before fork.
class c_strings {
public:
    explicit c_strings(const std::vector<std::string>& texts)
    {
        // The extra byte is the terminating NUL: "ls" is stored as three bytes.
        for (const std::string& text : texts)
            storage.emplace_back(text.c_str(), text.c_str() + text.size() + 1);
        for (std::vector<char>& text : storage)
            pointers.push_back(text.data());
        // execve finds the end of the array by this null pointer; an empty environment is the null
        // pointer alone.
        pointers.push_back(nullptr);
    }
    char** get() { return pointers.data(); }

private:
    std::vector<std::vector<char>> storage;
    std::vector<char*> pointers;
};

} // namespace

// Whatever can throw is done before the fork, so it fails in the parent. On return the parent's
// copies of the output files and of the child's input close by themselves; only the pipe's write
// end stays, in input.
child_process::child_process(const std::vector<std::string>& argv,
                             const std::vector<std::string>& environment, const std::string& output_prefix,
                             bool piped_input, std::optional<uid_t> user)
    : prefix(output_prefix)
{
    unique_fd out(open_output(prefix + ".out"));
    unique_fd err(open_output(prefix + ".err"));
    unique_fd in;
    if (piped_input) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) < 0)
            throw_errno("pipe2");
        in = unique_fd(ends[0]);
        // The forked child has a copy of this end too. Close-on-exec drops it at execve; otherwise
        // the child would hold its own input open and never see end of file.
        input = unique_fd(ends[1]);
    } else {
        in = unique_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (in.get() < 0)
            throw_errno("open /dev/null");
    }
    c_strings arguments(argv);
    c_strings variables(environment);

    child = fork();
    if (child < 0)
        throw_errno("fork");
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        if (dup2(in.get(), 0) < 0 || dup2(out.get(), 1) < 0 || dup2(err.get(), 2) < 0)
            _exit(126);
        // The user comes last: once setuid has given up root, the groups can no longer be changed.
        // The uid also serves as the group id.
        if (user && (setgroups(0, nullptr) < 0 || setgid(*user) < 0 || setuid(*user) < 0))
            _exit(126);
        execve(arguments.get()[0], arguments.get(), variables.get());
        // Reached only when execve fails. _exit leaves the parent's copied stdio buffers unflushed
        // and its exit handlers unrun.
        _exit(127);
    }
}

child_process::~child_process()
{
    // running() first reaps a child that has already ended, so the signal cannot go to a pid that
    // is no longer ours.
    if (running()) {
        ::kill(child, SIGKILL);
        reap(0);
    }
}

void child_process::reap(int options)
{
    // Once reaped, the pid is free for reuse and must not be waited for again.
    if (status)
        return;
    int raw = 0;
    // With WNOHANG waitpid returns 0 while the child runs, which leaves status empty. A child
    // killed by SIGKILL (9) gives 137.
    if (waitpid(child, &raw, options) == child)
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

bool child_process::running()
{
    reap(WNOHANG);
    return !status;
}

void child_process::write_input(const std::string& text)
{
    // A pipe may take only part of the text, so the rest is written in further rounds. This blocks
    // while the pipe is full. The caller must ignore SIGPIPE to get an exception when the child
    // has gone.
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(input.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR)
            throw_errno("write to the standard input of " + prefix);
        if (n > 0)
            done += static_cast<std::size_t>(n);
    }
}

std::optional<int> child_process::wait_exit()
{
    // When the guard passes, status is still empty and the child is left running.
    wait_until([this] { return !running(); });
    return status;
}

std::string message(const std::vector<unsigned>& codes)
{
    std::string text = "{\"keycodes\":[";
    for (std::size_t i = 0; i < codes.size(); ++i)
        text += (i ? "," : "") + std::to_string(codes[i]);
    return text + "]}";
}

connection::connection(server_process& server)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = server.socket_path();
    // An equal length is refused too, which leaves room for the NUL that the zeroed address
    // supplies.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, path.data(), path.size());

    int last_error = 0;
    bool connected = wait_until([&] {
        if (!server.running())
            throw std::runtime_error("server exited before it listened: " + printable(server.err()));
        // Each attempt starts with a fresh socket; the assignment closes the one before.
        fd = unique_fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (fd.get() < 0)
            throw_errno("socket");
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return true;
        last_error = errno;
        // ENOENT means the socket file is not there yet, ECONNREFUSED that nobody listens on it
        // yet. Other errors will not pass by waiting.
        if (last_error != ENOENT && last_error != ECONNREFUSED)
            throw std::system_error(last_error, std::system_category(), "connect");
        return false;
    });
    if (!connected)
        throw std::system_error(last_error, std::system_category(), "connect (hang guard)");
}

void connection::send(const std::string& datagram)
{
    // MSG_NOSIGNAL turns a closed peer into an EPIPE exception instead of a SIGPIPE.
    if (::send(fd.get(), datagram.data(), datagram.size(), MSG_EOR | MSG_NOSIGNAL) < 0)
        throw_errno("send");
}

std::string connection::receive()
{
    pollfd ready{fd.get(), POLLIN, 0};
    int waited = poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(hang_guard).count()));
    if (waited < 0)
        throw_errno("poll");
    if (waited == 0)
        throw std::runtime_error("no reply within the hang guard");
    std::string data(65536, '\0');
    ssize_t n = recv(fd.get(), data.data(), data.size(), MSG_DONTWAIT);
    if (n < 0)
        throw_errno("recv");
    // An empty datagram also reads as 0 bytes and is a valid reply: check_decoder sends one first
    // and expects its echo. The hang-up flag tells the two apart.
    if (n == 0 && (ready.revents & POLLHUP))
        throw std::runtime_error("the server closed the connection");
    data.resize(static_cast<std::size_t>(n));
    return data;
}

} // namespace vm
