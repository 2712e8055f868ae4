// SPDX-License-Identifier: MIT
// Runs inside the VM, next to the server, on the real kernel's uinput and
// evdev: starts the server, connects as a client and checks what a program
// reading /dev/input/eventN sees. One line per check on standard output
// ("ok NAME" or "FAIL NAME: why"), then a count.
//
//   checker without-uinput SERVER   the uinput module is not loaded
//   checker with-uinput SERVER      it is; /dev/uinput is root's, mode 0600
#include "evdev.hpp"
#include "report.hpp"
#include "support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vm::event_list;
using vm::message;
using vm::report;
using vm::stroke;

// The server is expected to register its devices under exactly this name; the sysfs lookups and
// both identity checks compare against it.
const std::string keyboard_name = "lumotrace-keyboard";
// The account that the permission check runs the server as.
constexpr uid_t service_uid = 1000;
// KEY_F12: typed after a message to mark the end of its events.
constexpr unsigned barrier_code = 88;

// Lists the codes in ascending order, since a std::set iterates sorted: {EV_SYN, EV_KEY} becomes
// "0 1".
std::string codes_text(const std::set<unsigned>& codes)
{
    std::string text;
    for (unsigned code : codes)
        text += (text.empty() ? "" : " ") + std::to_string(code);
    return text;
}

// A returned echo is the test's sign that the server has dealt with the datagram, so callers may
// look at the device right after it. A different echo throws, because nothing read later could be
// matched to its message.
void round_trip(vm::connection& client, const std::string& datagram)
{
    client.send(datagram);
    std::string echo = client.receive();
    if (echo != datagram)
        throw std::runtime_error("echo of " + vm::printable(datagram) + " was " + vm::printable(echo));
}

// Everything that the message made the device deliver. A barrier message
// follows it on the same connection; what arrives before the barrier's own
// events belongs to the message, so "nothing" needs no waiting time.
event_list typed(vm::connection& client, vm::evdev_device& device, const std::string& datagram)
{
    round_trip(client, datagram);
    round_trip(client, message({barrier_code}));
    // Four events: press 88, report, release 88, report. The barrier code must be one that the
    // device has enabled, or these events would not arrive and each call would end in the throw
    // below.
    const event_list tail = stroke({barrier_code});
    event_list events;
    // Comparing from the back finds the barrier whatever came before it; the size test comes first
    // so that std::equal cannot run past the start of a shorter list.
    bool seen = device.read_until(events, [&](const event_list& so_far) {
        return so_far.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), so_far.rbegin());
    });
    if (!seen)
        throw std::runtime_error("the barrier's events never arrived; got " + vm::describe(events));
    // Cuts the barrier off again. For codes 42 and 30 the list holds 6 + 4 = 10 events and keeps
    // the first 6; for a message that typed nothing it holds 4 and becomes empty.
    events.resize(events.size() - tail.size());
    return events;
}

// The device that a new connection created. The connection's first echo
// proves that its session, and so its keyboard, exists.
std::string new_keyboard(vm::connection& client, const std::set<std::string>& before)
{
    // An empty datagram gives the echo without pressing a key, so the device starts with no events
    // of the test's own making.
    round_trip(client, "");
    std::set<std::string> now = vm::event_nodes_named(keyboard_name);
    std::vector<std::string> added;
    // Both ranges must be sorted, which std::set ensures. The set passed as before has to describe
    // the state before this connection was opened, or its device would not count as new.
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
    // Zero means that the echo came before the device was registered, two or more that the new one
    // cannot be told apart; either way there is no node to return.
    if (added.size() != 1)
        throw std::runtime_error(std::to_string(added.size()) + " new devices named " + keyboard_name);
    return added.front();
}

// Compares the numeric identity; callers check the name and the physical path separately.
bool same_identity(const input_id& id)
{
    return id.bustype == BUS_USB && id.vendor == 0x0c40 && id.product == 0x800a && id.version == 1;
}

std::string identity_text(vm::evdev_device& device)
{
    input_id id = device.id();
    auto phys = device.phys();
    // The numbers print in decimal, unlike in the check's title: vendor 0x0c40 shows as 3136 and
    // product 0x800a as 32778.
    return "name \"" + device.name() + "\" bus " + std::to_string(id.bustype) + " vendor " +
           std::to_string(id.vendor) + " product " + std::to_string(id.product) + " version " +
           std::to_string(id.version) + (phys ? " phys \"" + *phys + "\"" : " no phys");
}

// A run of the server that must stop at its first connection.
struct fatal_run {
    // Empty when the server did not exit within the wait. An empty optional is unequal to 1, so
    // the callers' status test then fails without a separate case.
    std::optional<int> status;
    std::string out;
    std::string err;
};

fatal_run first_connection_of(vm::server_process& server)
{
    // Opening the connection is what provokes the exit. The client stays open until the function
    // returns, so the server cannot be stopping because of a disconnect.
    vm::connection client(server);
    fatal_run run;
    run.status = server.wait_exit();
    run.out = server.out();
    run.err = server.err();
    return run;
}

std::string fatal_text(const fatal_run& run)
{
    return "status " + (run.status ? std::to_string(*run.status) : std::string("(still running)")) +
           ", stdout \"" + vm::printable(run.out) + "\", stderr \"" + vm::printable(run.err, 120) + "\"";
}

void make_directory(const std::string& path, uid_t owner)
{
    // A directory that already exists is accepted, and the chown below still gives it the wanted
    // owner.
    if (mkdir(path.c_str(), 0700) < 0 && errno != EEXIST)
        vm::throw_errno("mkdir " + path);
    // The same number serves as user and group. With mode 0700 the directory has to belong to the
    // account that the server runs as, or the server could not create its socket there.
    if (chown(path.c_str(), owner, owner) < 0)
        vm::throw_errno("chown " + path);
}

void check_without_uinput(report& r, const std::string& binary)
{
    r.group("no uinput module", [&] {
        r.check("no uinput module: precondition",
                !vm::path_exists("/sys/class/misc/uinput") && !vm::path_exists("/dev/uinput"),
                "a uinput device exists");
        make_directory("/tmp/no-uinput", 0);
        vm::server_process server(binary, "/tmp/no-uinput/server.socket");
        fatal_run run = first_connection_of(server);
        // Standard output must be empty here: with no device found there is no path to announce,
        // in contrast to the unwritable node, where the path comes first.
        r.check("no uinput module: fatal at the first connection",
                run.status == 1 && run.err == "Exception: no uinput device found\n" && run.out.empty(),
                fatal_text(run));
    });
}

void check_unwritable_node(report& r, const std::string& binary)
{
    r.group("unwritable node", [&] {
        struct stat node;
        // stat comes first in the chain because node is filled in only when it succeeds. The mask
        // 07777 keeps the set-id and sticky bits too, so the mode must be exactly 0600.
        bool root_only = stat("/dev/uinput", &node) == 0 && S_ISCHR(node.st_mode) && node.st_uid == 0 &&
                         (node.st_mode & 07777) == 0600;
        r.check("unwritable node: /dev/uinput is root's, mode 0600", root_only, "other owner or mode");
        make_directory("/tmp/service", service_uid);
        // Runs as uid 1000, which mode 0600 shuts out of root's node. Run as root, the open would
        // succeed and the expected error would not appear.
        vm::server_process server(binary, "/tmp/service/server.socket", service_uid);
        fatal_run run = first_connection_of(server);
        r.check("unwritable node: path announced, then fatal at the first connection",
                run.status == 1 && run.out == "/dev/uinput\n" &&
                    run.err == "Exception: open /dev/uinput: Permission denied\n",
                fatal_text(run));
        r.check("unwritable node: no device left", vm::event_nodes_named(keyboard_name).empty(),
                "a device is registered");
    });
}

void check_device(report& r, vm::evdev_device& device)
{
    r.check("identity: name, bus 3, vendor 0c40, product 800a, version 1, no phys",
            device.name() == keyboard_name && same_identity(device.id()) && !device.phys(),
            identity_text(device));

    std::set<unsigned> types = device.bits(0);
    // Without EV_REP the kernel generates no autorepeat, so no events of value 2 turn up among the
    // strokes compared later.
    r.check("event types are EV_SYN and EV_KEY only", types == std::set<unsigned>{EV_SYN, EV_KEY},
            codes_text(types));

    // Builds 119 - 2 = 117 codes. Comparing whole sets catches a missing code as well as an extra
    // one.
    std::set<unsigned> expected;
    for (unsigned code = 1; code <= 119; ++code)
        if (code != 83 && code != 84)
            expected.insert(code);
    std::set<unsigned> keys = device.bits(EV_KEY);
    r.check("key codes are 1..82 and 85..119 only", keys == expected, codes_text(keys));
}

void check_typing(report& r, vm::connection& client, vm::evdev_device& device)
{
    // Uses read_now instead of typed on purpose: no barrier and no waiting, so the 8 events of
    // this stroke must already be queued when the echo is received.
    round_trip(client, message({16, 17, 18}));
    event_list at_echo = device.read_now();
    r.check("events are readable when the echo arrives", at_echo == stroke({16, 17, 18}),
            vm::describe(at_echo));

    event_list example = typed(client, device, "{\"keycodes\": [42, 30]}");
    r.check("worked example: press 42, press 30, report, release 42, release 30, report",
            example == stroke({42, 30}), vm::describe(example));

    std::string wrong;
    // Each code travels with 30, whose stroke must still arrive whole; a dropped code may not take
    // its neighbour along. 767 is KEY_MAX, 768 the first number past it, and 65535 the largest
    // that fits 16 bits.
    for (unsigned code : {0u, 83u, 84u, 120u, 121u, 240u, 255u, 767u, 768u, 65535u}) {
        event_list seen = typed(client, device, message({30, code}));
        if (seen != stroke({30}))
            wrong += " " + std::to_string(code) + ": " + vm::describe(seen);
    }
    r.check("codes 0, 83, 84 and 120 and up are dropped by the kernel", wrong.empty(), wrong);

    wrong.clear();
    // The first and last codes of both enabled ranges, where an off-by-one error would show.
    for (unsigned code : {1u, 82u, 85u, 119u}) {
        event_list seen = typed(client, device, message({30, code}));
        if (seen != stroke({30, code}))
            wrong += " " + std::to_string(code) + ": " + vm::describe(seen);
    }
    r.check("codes 1, 82, 85 and 119 arrive", wrong.empty(), wrong);

    // The kernel ignores a key event that does not change the key's state, so the second press and
    // the second release of 30 vanish, leaving four events.
    event_list twice = typed(client, device, message({30, 30}));
    r.check("a code pressed twice arrives as one press and one release", twice == stroke({30}),
            vm::describe(twice));

    wrong.clear();
    // Compared with an empty list, not with stroke({}), which would hold two bare reports. The
    // kernel does not pass on a report that has no events before it.
    for (const std::string& datagram : {message({}), message({0, 83, 84, 120})}) {
        event_list seen = typed(client, device, datagram);
        if (!seen.empty())
            wrong += " " + datagram + ": " + vm::describe(seen);
    }
    r.check("a message with no enabled code shows no event, not even a report", wrong.empty(), wrong);

    using namespace std::string_literals;
    wrong.clear();
    // Most cases hold a valid 30, so a server that typed before the whole message was accepted
    // would show it. 65536 is one past the 16-bit range. The s suffix keeps the trailing zero
    // byte, which a plain literal would lose on conversion to std::string.
    for (const std::string& datagram :
         {"{\"keycodes\":[30,\"30x\"]}"s, "{\"keycodes\":[30,65536]}"s, "{\"Keycodes\":[30]}"s, "[30]"s,
          "{\"keycodes\":[30]"s, "{\"keycodes\":[30]}\0"s, "not json"s}) {
        event_list seen = typed(client, device, datagram);
        if (!seen.empty())
            wrong += " " + vm::printable(datagram) + ": " + vm::describe(seen);
    }
    r.check("rejected messages type nothing", wrong.empty(), wrong);

    const std::string head = "{\"keycodes\":";
    std::string objects = head;
    for (int i = 0; i < 2500; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(2500, '}') + "}";
    wrong.clear();
    // Closed arrays, arrays left open, and 2500 nested objects, of about 16013, 16012 and 15014
    // bytes. The barrier inside typed also shows that the server survived each one.
    for (const std::string& datagram : {head + std::string(8000, '[') + std::string(8000, ']') + "}",
                                        head + std::string(16000, '['), objects}) {
        event_list seen = typed(client, device, datagram);
        if (!seen.empty())
            wrong += " " + vm::printable(datagram, 20) + ": " + vm::describe(seen);
    }
    r.check("deeply nested messages are echoed, type nothing and the server types on", wrong.empty(),
            wrong);

    // Asks for the key state instead of reading events, so it covers all the messages above at
    // once.
    std::set<unsigned> down = device.keys_down();
    r.check("no key is left down", down.empty(), codes_text(down));
}

void check_connections(report& r, vm::server_process& server, vm::connection& a, vm::evdev_device& device_a)
{
    vm::connection b(server);
    vm::evdev_device device_b(new_keyboard(b, {device_a.node()}));
    r.check("a second connection gets a second device of the same identity",
            device_b.node() != device_a.node() && device_b.name() == keyboard_name &&
                same_identity(device_b.id()),
            device_b.node() + " " + identity_text(device_b));

    // b types first and a is read afterwards: a stray 44 on a's device would then be queued ahead
    // of a's barrier and show up in on_a.
    event_list on_b = typed(b, device_b, message({44}));
    event_list on_a = typed(a, device_a, message({}));
    r.check("each connection types on its own device only", on_b == stroke({44}) && on_a.empty(),
            "b: " + vm::describe(on_b) + "; a: " + vm::describe(on_a));

    const std::string node_b = device_b.node();
    // Closes the connection but keeps device_b's descriptor open, since the ENODEV test needs a
    // reader that still holds the node.
    b.close();
    // The sysfs entry and the node go first; a reader that still holds the
    // node may see ENODEV a moment later.
    bool entry_gone = false, node_gone = false;
    int read_error = 0;
    // The three results live outside the lambda, so after a timeout they keep the last attempt's
    // values and the failure text can say which part stayed.
    vm::wait_until([&] {
        entry_gone = !vm::path_exists("/sys/class/input/" + node_b);
        node_gone = !vm::path_exists("/dev/input/" + node_b);
        read_error = device_b.read_error();
        return entry_gone && node_gone && read_error == ENODEV;
    });
    std::set<std::string> left = vm::event_nodes_named(keyboard_name);
    r.check("a disconnect removes exactly that device",
            entry_gone && node_gone && read_error == ENODEV && left == std::set<std::string>{device_a.node()},
            "sysfs entry " + std::string(entry_gone ? "gone" : "stays") + ", node " +
                (node_gone ? "gone" : "stays") + ", read error " + std::to_string(read_error) +
                ", devices left: " + std::to_string(left.size()));

    event_list after = typed(a, device_a, message({30}));
    r.check("the other connection types on after the disconnect", after == stroke({30}),
            vm::describe(after));
}

void check_with_uinput(report& r, const std::string& binary)
{
    // Goes first because it expects no keyboard to be registered, which a device of the root
    // server would break.
    check_unwritable_node(r, binary);

    // Declared outside the group so that the server's stderr can still be read after the group
    // ends. It stays null if the setup fails before the server is made, hence the null test below.
    std::unique_ptr<vm::server_process> server;
    r.group("server as root", [&] {
        make_directory("/tmp/root", 0);
        server = std::make_unique<vm::server_process>(binary, "/tmp/root/server.socket");
        // Taken before the connection opens; new_keyboard finds the device by what was added to
        // this set.
        std::set<std::string> before = vm::event_nodes_named(keyboard_name);
        r.check("no keyboard before the first connection", before.empty(), std::to_string(before.size()));
        vm::connection a(*server);
        vm::evdev_device device(new_keyboard(a, before));
        check_device(r, device);
        check_typing(r, a, device);
        check_connections(r, *server, a, device);
        r.check("the server is still running", server->running(), "it exited");
    });
    if (r.any_failed() && server)
        std::cout << "server stderr: " << vm::printable(server->err(), 300) << "\n";
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::cerr << "usage: checker without-uinput|with-uinput SERVER\n";
        return 2;
    }
    const std::string phase = argv[1];
    report r;
    try {
        if (phase == "without-uinput")
            check_without_uinput(r, argv[2]);
        else if (phase == "with-uinput")
            check_with_uinput(r, argv[2]);
        else {
            std::cerr << "unknown phase " << phase << "\n";
            return 2;
        }
    } catch (const std::exception& e) {
        // An exception that gets this far becomes a failed check named after the phase, so the
        // closing count is still printed.
        r.check(phase, false, e.what());
    }
    return r.finish(phase);
}
