// SPDX-License-Identifier: MIT
// Runs inside the booted system as a client of the installed service, under
// whatever user the check script gives it.
//
//   probe type SOCKET      types Shift+A and reads it back from the keyboard's
//                          evdev node; prints the events, status 0 when the
//                          echo came and the events are exactly the message's
//   probe connect SOCKET   only connects; prints "connected" or the errno's
//                          name (e.g. "EACCES"), status 0 when connected
//   probe type-text SOCKET COMMAND LAYOUT TEXT
//                          runs COMMAND --socket SOCKET -l LAYOUT TEXT
//                          (lumotrace-type, as whichever user COMMAND makes
//                          it) and reads the keyboard its connection makes;
//                          prints the codes pressed in order and how the
//                          command ended, status 0 when it ended cleanly
#include "../evdev.hpp"
#include "../support.hpp"
#include "../typing_reader.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <set>
#include <string>

namespace {

using vm::event_list;
using vm::key_event;

const std::string keyboard_name = "lumotrace-keyboard";

vm::unique_fd connect_to(const std::string& path)
{
    vm::unique_fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        vm::throw_errno("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
        return vm::unique_fd();
    return fd;
}

// The evdev node of the keyboard that a connection made after `before` was
// listed; udev gives it its group a moment after it appears.
std::string new_keyboard(const std::set<std::string>& before)
{
    std::string node;
    bool found = vm::wait_until([&] {
        for (const auto& candidate : vm::event_nodes_named(keyboard_name)) {
            if (before.count(candidate) == 0 && ::access(("/dev/input/" + candidate).c_str(), R_OK) == 0) {
                node = candidate;
                return true;
            }
        }
        return false;
    });
    if (!found)
        throw std::runtime_error("no readable evdev node of a new " + keyboard_name);
    return node;
}

int type_and_read(const std::string& socket_path)
{
    auto before = vm::event_nodes_named(keyboard_name);
    auto fd = connect_to(socket_path);
    if (fd.get() < 0)
        vm::throw_errno("connect " + socket_path);
    vm::evdev_device device(new_keyboard(before));

    const std::string message = R"({"keycodes":[42,30]})";
    if (::send(fd.get(), message.data(), message.size(), MSG_EOR) != static_cast<ssize_t>(message.size()))
        vm::throw_errno("send");
    char echo[256];
    ssize_t n = ::recv(fd.get(), echo, sizeof echo, 0);
    if (n < 0)
        vm::throw_errno("recv");

    const event_list expected{{EV_KEY, 42, 1}, {EV_KEY, 30, 1}, {EV_SYN, SYN_REPORT, 0},
                              {EV_KEY, 42, 0}, {EV_KEY, 30, 0}, {EV_SYN, SYN_REPORT, 0}};
    event_list events;
    device.read_until(events, [&](const event_list& e) { return e.size() >= expected.size(); });
    std::cout << "echo " << vm::printable(std::string(echo, static_cast<std::size_t>(n))) << " events "
              << vm::describe(events) << " on " << device.node() << "\n";
    return std::string(echo, static_cast<std::size_t>(n)) == message && events == expected ? 0 : 1;
}

int connect_only(const std::string& socket_path)
{
    auto fd = connect_to(socket_path);
    if (fd.get() >= 0) {
        std::cout << "connected\n";
        return 0;
    }
    std::cout << (errno == EACCES ? "EACCES" : std::strerror(errno)) << "\n";
    return 1;
}

int type_text(const std::string& socket_path, const std::string& command, const std::string& layout,
              const std::string& text)
{
    // Where the command's output goes.
    ::mkdir("/tmp/typing", 0755);
    vm::reading reading = vm::type_and_read(command, socket_path, {"-l", layout, text});
    std::string pressed;
    for (const auto& e : reading.events)
        if (e.type == EV_KEY && e.value == 1)
            pressed += (pressed.empty() ? "" : " ") + std::to_string(e.code);
    std::cout << "pressed " << pressed << "; " << reading.outcome() << "\n";
    return reading.clean() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string usage = "usage: probe type|connect SOCKET | probe type-text SOCKET COMMAND LAYOUT TEXT";
    const std::string command = argc > 1 ? argv[1] : "";
    if (argc != (command == "type-text" ? 6 : 3)) {
        std::cerr << usage << "\n";
        return 2;
    }
    try {
        if (command == "type")
            return type_and_read(argv[2]);
        if (command == "connect")
            return connect_only(argv[2]);
        if (command == "type-text")
            return type_text(argv[2], argv[3], argv[4], argv[5]);
    } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << "\n";
        return 1;
    }
    std::cerr << usage << "\n";
    return 2;
}
