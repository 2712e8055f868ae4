// SPDX-License-Identifier: MIT
// The binary records that the server hands to the kernel, checked for the
// target this build is for: the board (32-bit ARM, also built with 64-bit
// time) or the development host (x86_64). The server's bytes are decoded
// here at fixed offsets, not through the headers, so that a header or a
// build flag that changes a layout shows up as a difference.
#include "client.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

using test::client;
using test::key_event;
using test::record;
using test::server_process;

namespace {

// Where the fields of one input_event sit: the two timestamp fields (the
// kernel's long) first, then type and code (16 bits each) and value (32 bits).
struct event_layout {
    std::size_t size;
    std::size_t stamp_width;
    std::size_t type_offset;
    std::size_t time_t_size;
};

#if defined(__arm__) && defined(_TIME_BITS) && _TIME_BITS == 64
// The kernel's record keeps 32-bit fields; only the C library's time_t grows.
constexpr event_layout target{16, 4, 8, 8};
#elif defined(__arm__)
constexpr event_layout target{16, 4, 8, 4};
#elif defined(__x86_64__)
constexpr event_layout target{24, 8, 16, 8};
#else
constexpr event_layout target{0, 0, 0, 0};
#endif

constexpr std::size_t setup_size = 1116;

std::uint64_t little_endian(const std::string& bytes, std::size_t offset, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(bytes.at(offset + i));
    return value;
}

// The bytes of every write to the first device, in order.
std::vector<std::string> writes_of_first_device(const std::vector<record>& records)
{
    std::vector<std::string> writes;
    for (const auto& r : records)
        if (r.kind == "write" && r.device == 1)
            writes.push_back(test::write_bytes(r));
    return writes;
}

} // namespace

TEST(target_layout, headers_agree_with_the_kernel_records_of_this_target)
{
    ASSERT_NE(target.size, 0u) << "no record layout is known for this target";
    EXPECT_EQ(__BYTE_ORDER__, __ORDER_LITTLE_ENDIAN__);
    EXPECT_EQ(sizeof(std::time_t), target.time_t_size);

    EXPECT_EQ(sizeof(input_event), target.size);
    EXPECT_EQ(offsetof(input_event, type), target.type_offset);
    EXPECT_EQ(offsetof(input_event, code), target.type_offset + 2);
    EXPECT_EQ(offsetof(input_event, value), target.type_offset + 4);

    EXPECT_EQ(sizeof(uinput_user_dev), setup_size);
    EXPECT_EQ(offsetof(uinput_user_dev, id), 80u);
    EXPECT_EQ(offsetof(uinput_user_dev, ff_effects_max), 88u);
    EXPECT_EQ(offsetof(uinput_user_dev, absmax), 92u);
    EXPECT_EQ(offsetof(uinput_user_dev, absmin), 348u);
    EXPECT_EQ(offsetof(uinput_user_dev, absfuzz), 604u);
    EXPECT_EQ(offsetof(uinput_user_dev, absflat), 860u);

    // The requests encode their argument's size, so a wrong int width on a
    // target would change them.
    EXPECT_EQ(static_cast<unsigned long>(UI_SET_EVBIT), 0x40045564ul);
    EXPECT_EQ(static_cast<unsigned long>(UI_SET_KEYBIT), 0x40045565ul);
    EXPECT_EQ(static_cast<unsigned long>(UI_DEV_CREATE), 0x5501ul);
    EXPECT_EQ(static_cast<unsigned long>(UI_DEV_DESTROY), 0x5502ul);
}

TEST(target_layout, the_device_description_is_written_at_the_kernels_offsets)
{
    server_process server;
    client peer(server.socket_path());
    ASSERT_EQ(peer.round_trip(""), "");

    std::vector<std::string> writes = writes_of_first_device(server.records());
    ASSERT_FALSE(writes.empty());
    const std::string& setup = writes.front();
    ASSERT_EQ(setup.size(), setup_size);
    EXPECT_EQ(setup.substr(0, 19), std::string("lumotrace-keyboard\0", 19));
    // bustype 3, vendor 0x0c40, product 0x800a, version 1, little-endian.
    EXPECT_EQ(setup.substr(80, 8), std::string("\x03\x00\x40\x0c\x0a\x80\x01\x00", 8));
}

TEST(target_layout, key_events_are_written_as_whole_records_of_this_target)
{
    ASSERT_NE(target.size, 0u) << "no record layout is known for this target";
    server_process server;
    client peer(server.socket_path());
    timeval before;
    gettimeofday(&before, nullptr);
    ASSERT_EQ(peer.round_trip(R"({"keycodes":[42,30]})"), R"({"keycodes":[42,30]})");
    timeval after;
    gettimeofday(&after, nullptr);

    std::vector<std::string> writes = writes_of_first_device(server.records());
    ASSERT_EQ(writes.size(), 1u + 6u);
    std::vector<key_event> events;
    for (std::size_t i = 1; i < writes.size(); ++i) {
        const std::string& bytes = writes[i];
        ASSERT_EQ(bytes.size(), target.size) << "write " << i;
        // A seconds field of the wrong width reads as a value far from now.
        std::uint64_t seconds = little_endian(bytes, 0, target.stamp_width);
        std::uint64_t micros = little_endian(bytes, target.stamp_width, target.stamp_width);
        EXPECT_GE(seconds, static_cast<std::uint64_t>(before.tv_sec)) << "write " << i;
        EXPECT_LE(seconds, static_cast<std::uint64_t>(after.tv_sec)) << "write " << i;
        EXPECT_LT(micros, 1000000u) << "write " << i;
        events.push_back({static_cast<std::uint16_t>(little_endian(bytes, target.type_offset, 2)),
                          static_cast<std::uint16_t>(little_endian(bytes, target.type_offset + 2, 2)),
                          static_cast<std::int32_t>(little_endian(bytes, target.type_offset + 4, 4))});
    }
    EXPECT_EQ(events, test::typed({42, 30}));
}
