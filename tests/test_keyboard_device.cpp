// SPDX-License-Identifier: MIT
// The virtual keyboard that every connection gets: its set-up, its removal
// and every way in which making it can fail.
#include "client.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/uinput.h>

#include <cstring>
#include <filesystem>

using test::client;
using test::count_kind;
using test::ioctl_call;
using test::ioctls_of;
using test::record;
using test::server_config;
using test::server_process;

namespace {

// Builds the whole request sequence for one keyboard: 2 event bits, 82 + 35 = 117 key bits, then
// the creation, 120 entries in all. The test compares it with the log as a whole, so a changed
// order fails just as a missing or extra request does.
std::vector<ioctl_call> expected_setup_ioctls()
{
    std::vector<ioctl_call> calls{{UI_SET_EVBIT, EV_KEY}, {UI_SET_EVBIT, EV_SYN}};
    for (unsigned long code = 1; code <= 82; ++code)
        calls.push_back({UI_SET_KEYBIT, code});
    // Codes 83 and 84 are left out on purpose of the expected list, hence two loops. A server that
    // enabled them would fail the comparison.
    for (unsigned long code = 85; code <= 119; ++code)
        calls.push_back({UI_SET_KEYBIT, code});
    calls.push_back({UI_DEV_CREATE, 0});
    return calls;
}

// Lists the record kinds in log order for one device. Records with device number 0 are kept too,
// so that steps logged without a device number are not lost from the sequence.
std::vector<std::string> kinds_of(const std::vector<record>& records, int device)
{
    std::vector<std::string> kinds;
    for (const auto& r : records)
        if (r.device == device || r.device == 0)
            kinds.push_back(r.kind);
    return kinds;
}

// Connects a client, which makes the server build a keyboard, and returns
// once the connection has been served or closed.
void connect_and_touch(server_process& server)
{
    // The client lives only as long as this function, so its connection has ended by the time the
    // caller goes on.
    client peer(server.socket_path());
    try {
        peer.round_trip("");
    } catch (const std::exception&) {
        // The server may close the connection when the keyboard fails.
    }
}

} // namespace

TEST(keyboard_setup, the_kernel_receives_the_classic_uinput_setup_and_removal)
{
    server_process server;
    {
        // The inner scope decides when the client leaves: everything checked inside it sees a live
        // keyboard, and its end sets off the removal checked below.
        client peer(server.socket_path());
        // Waiting for the echo ensures the set-up is over before the log is read. An empty message
        // types nothing, so no key event adds to the writes counted below.
        EXPECT_EQ(peer.round_trip(""), "");
        auto records = server.records();

        // The lookup: one context, one device, both released again.
        std::vector<std::string> kinds = kinds_of(records, 1);
        // Has to stop the test when it fails, since the range built next reads five elements.
        ASSERT_GE(kinds.size(), 5u);
        std::vector<std::string> lookup(kinds.begin(), kinds.begin() + 5);
        EXPECT_EQ(lookup, (std::vector<std::string>{"udev_new", "lookup", "devnode", "udev_device_unref", "udev_unref"}));

        // Index 5 is the record right after the five lookup steps. It counts in the unfiltered
        // log, which works because this server has had a single connection.
        const record& open = records.at(5);
        ASSERT_EQ(open.kind, "open");
        // The log holds the open flags as hexadecimal text, hence base 16.
        EXPECT_EQ(std::stoul(open.fields.at(0), nullptr, 16), static_cast<unsigned long>(O_WRONLY | O_NONBLOCK));

        EXPECT_EQ(ioctls_of(records, 1), expected_setup_ioctls());

        // One write of the description, between the last key bit and the creation.
        std::vector<record> node_calls;
        for (const auto& r : records)
            if ((r.kind == "ioctl" || r.kind == "write") && r.device == 1)
                node_calls.push_back(r);
        ASSERT_EQ(node_calls.size(), 2u + 117u + 1u + 1u);
        // Indexes 0 and 1 are the event bits and 2 to 118 the key bits, so the write must be at
        // 119 and the creation at 120.
        const record& setup = node_calls.at(119);
        ASSERT_EQ(setup.kind, "write");
        std::string bytes = test::write_bytes(setup);
        ASSERT_EQ(bytes.size(), 1116u);
        uinput_user_dev description;
        // Copied rather than cast, because the string's buffer need not be aligned for the
        // structure. The size check above keeps the copy within the bytes.
        std::memcpy(&description, bytes.data(), sizeof description);
        EXPECT_STREQ(description.name, "lumotrace-keyboard");
        EXPECT_EQ(description.id.bustype, BUS_USB);
        EXPECT_EQ(description.id.vendor, 0x0c40);
        EXPECT_EQ(description.id.product, 0x800a);
        EXPECT_EQ(description.id.version, 1);
        // Everything past the name and the identity is zero.
        EXPECT_EQ(bytes.find_first_not_of('\0', 88), std::string::npos);
        // The name takes 18 bytes and its field ends at 80. Finding the first nonzero byte at 80,
        // the low byte of the bus type, proves the rest of the name field is zero.
        EXPECT_EQ(bytes.find_first_not_of('\0', 18), 80u);
        EXPECT_EQ(node_calls.back().kind, "ioctl");
        EXPECT_EQ(count_kind(records, "close"), 0);
    }
    // The removal runs in the server after the client has gone, so the log is read again only once
    // the close has appeared.
    ASSERT_TRUE(server.wait_for_records([](const std::vector<record>& r) { return count_kind(r, "close", 1) == 1; }));
    auto records = server.records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(ioctls_of(records, 1).back(), (ioctl_call{UI_DEV_DESTROY, 0}));
    EXPECT_EQ(records.back().kind, "close");
    EXPECT_TRUE(server.running());
}

// One row of the failure table: the fault to inject, and the output and log it must lead to.
struct setup_failure {
    const char* name;
    const char* faults;
    std::string message;     // after "Exception: "
    bool path_printed;
    bool opened;             // the node was opened, so it must be closed again
    // Includes the request that failed itself. A failing write is no ioctl, so its row names the
    // last key bit, 119. Rows with opened false don't use these two fields.
    unsigned long last_call; // the last request tried before the failure
    unsigned long last_arg;
};

class keyboard_setup_failure : public ::testing::TestWithParam<setup_failure> {};

TEST_P(keyboard_setup_failure, is_fatal_with_its_text_and_leaves_nothing_open)
{
    const setup_failure& c = GetParam();
    server_config config;
    config.faults = c.faults;
    server_process server(config);
    connect_and_touch(server);

    // Waiting for the exit first means that the output and log read below are final.
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.err(), "Exception: " + c.message + "\n");
    EXPECT_EQ(server.out(), c.path_printed ? "/dev/uinput\n" : "");
    auto records = server.records();
    EXPECT_EQ(count_kind(records, "udev_new"), count_kind(records, "udev_unref"));
    int devices_found = 0;
    // A lookup record without fields counts as a device found, and each of those needs its own
    // unref.
    for (const auto& r : records)
        devices_found += r.kind == "lookup" && r.fields.empty();
    EXPECT_EQ(devices_found, count_kind(records, "udev_device_unref"));
    EXPECT_EQ(count_kind(records, "close"), c.opened ? 1 : 0);
    if (c.opened) {
        EXPECT_EQ(records.back().kind, "close");
        auto calls = ioctls_of(records, 1);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), (ioctl_call{c.last_call, c.last_arg}));
        // No device was ever registered, so none is destroyed.
        for (const auto& call : calls)
            EXPECT_NE(call.request, static_cast<unsigned long>(UI_DEV_DESTROY));
    }
    // The socket file stays after a fatal error.
    EXPECT_TRUE(std::filesystem::exists(server.socket_path()));
}

// Gives the step, a colon and the system's text for the error number, so the expected message
// follows the C library's wording.
std::string error_text(const char* step, int error)
{
    return std::string(step) + ": " + std::strerror(error);
}

// Rows follow the order of the set-up. Faults name a step and an error number: "keybit=42:5" fails
// the request for key 42 with error 5, EIO.
INSTANTIATE_TEST_SUITE_P(
    every_step, keyboard_setup_failure,
    ::testing::Values(
        setup_failure{"no_device", "nodevice", "no uinput device found", false, false, 0, 0},
        setup_failure{"no_node", "nodevnode", "no uinput device found", false, false, 0, 0},
        setup_failure{"open", "open:13", error_text("open /dev/uinput", EACCES), true, false, 0, 0},
        setup_failure{"evbit_key", "evbit_key:22", error_text("ioctl UI_SET_EVBIT", EINVAL), true, true, UI_SET_EVBIT, EV_KEY},
        setup_failure{"evbit_syn", "evbit_syn:22", error_text("ioctl UI_SET_EVBIT", EINVAL), true, true, UI_SET_EVBIT, EV_SYN},
        setup_failure{"keybit_first", "keybit=1:5", error_text("ioctl UI_SET_KEYBIT", EIO), true, true, UI_SET_KEYBIT, 1},
        setup_failure{"keybit_middle", "keybit=42:5", error_text("ioctl UI_SET_KEYBIT", EIO), true, true, UI_SET_KEYBIT, 42},
        setup_failure{"keybit_last", "keybit=119:5", error_text("ioctl UI_SET_KEYBIT", EIO), true, true, UI_SET_KEYBIT, 119},
        setup_failure{"setup_write", "setup_write:28", error_text("write", ENOSPC), true, true, UI_SET_KEYBIT, 119},
        setup_failure{"create", "create:19", error_text("ioctl UI_DEV_CREATE", ENODEV), true, true, UI_DEV_CREATE, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(keyboard_setup, a_failure_for_one_connection_stops_the_server_and_removes_every_device)
{
    server_config config;
    // The suffix picks the occurrence: the third open fails, the first two succeed.
    config.faults = "open:13@3";
    server_process server(config);
    client first(server.socket_path());
    client second(server.socket_path());
    // Both echoes are awaited before the third connection, so opens one and two belong to these
    // clients.
    EXPECT_EQ(first.round_trip("1"), "1");
    EXPECT_EQ(second.round_trip("2"), "2");
    connect_and_touch(server);

    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.err(), "Exception: " + error_text("open /dev/uinput", EACCES) + "\n");
    // Three lines for two working keyboards: the path is printed even when the open then fails.
    EXPECT_EQ(server.out(), "/dev/uinput\n/dev/uinput\n/dev/uinput\n");
    auto records = server.records();
    for (int device : {1, 2}) {
        EXPECT_EQ(ioctls_of(records, device).back(), (ioctl_call{UI_DEV_DESTROY, 0})) << device;
        EXPECT_EQ(count_kind(records, "close", device), 1) << device;
    }
    // The live clients' connections were closed with the server.
    EXPECT_EQ(first.receive(), "");
}

TEST(keyboard_setup, the_node_is_the_one_that_the_lookup_reports)
{
    server_config config;
    config.devnode = "/run/lumotrace-test/uinput-alt";
    config.faults = "open:2@2";
    server_process server(config);
    client first(server.socket_path());
    EXPECT_EQ(first.round_trip("x"), "x");
    connect_and_touch(server);

    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.out(), "/run/lumotrace-test/uinput-alt\n/run/lumotrace-test/uinput-alt\n");
    // Whatever the path, the failure names the usual node.
    EXPECT_EQ(server.err(), "Exception: " + error_text("open /dev/uinput", ENOENT) + "\n");
    // The failed open is logged as well, so both attempts count.
    EXPECT_EQ(count_kind(server.records(), "open"), 2);
}

TEST(keyboard_removal, a_failed_destroy_is_reported_and_the_node_still_closed)
{
    server_config config;
    config.faults = "destroy:5@1";
    server_process server(config);
    {
        client peer(server.socket_path());
        EXPECT_EQ(peer.round_trip("x"), "x");
    }
    ASSERT_TRUE(server.wait_for_records([](const std::vector<record>& r) { return count_kind(r, "close", 1) == 1; }));
    // The session's own line about the lost connection comes first.
    std::string err = server.err();
    ASSERT_GE(err.size(), std::strlen("error on destroying keyboard\n"));
    // Skips the first line, whatever it says, and compares all the rest, so a further line would
    // fail the test.
    EXPECT_EQ(err.substr(err.find('\n') + 1), "error on destroying keyboard\n");

    // Unlike a failed set-up, a failed removal isn't fatal: a new client still gets its echo.
    client next(server.socket_path());
    EXPECT_EQ(next.round_trip("y"), "y");
    EXPECT_TRUE(server.running());
}
