// SPDX-License-Identifier: MIT
// Load: many clients at once with every kind of message, while other clients
// connect and leave in the middle of their conversation. Afterwards every
// client has had its echoes in order, every keyboard typed exactly its own
// client's messages and is gone again, and no descriptor is left behind.
//
// LUMOTRACE_LOAD_SCALE (0 < scale <= 1) shrinks the message counts. Without
// it the test runs at full size on a bare server, and at a twentieth when
// the server runs under a wrapper (valgrind) or an emulator (qemu), where
// everything is tens of times slower.
#include "client.hpp"
#include "platform_log.hpp"
#include "server_process.hpp"

#include <lumotrace/protocol.hpp>

#include <gtest/gtest.h>

#include <linux/input.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using test::client;
using test::key_event;
using test::server_process;
using test::typed;

namespace {

constexpr std::size_t steady_clients = 64;
constexpr std::size_t full_messages_per_client = 2000;
constexpr std::size_t leaving_threads = 4;
constexpr std::size_t full_leaving_connections = 400; // per leaving thread
// Datagrams a steady client has in flight before it reads an echo.
constexpr std::size_t window = 3;
// The first message of steady client i types only this plus i, which no
// other message types: it tells the client's keyboard in the log.
constexpr std::uint16_t signature_base = 1000;
constexpr std::size_t datagram_limit = lumotrace::protocol::max_datagram_size;

double load_scale()
{
    double fallback = test::server_command().size() > 1 ? 0.05 : 1.0;
    const char* text = std::getenv("LUMOTRACE_LOAD_SCALE");
    if (!text || !*text)
        return fallback;
    double scale = std::atof(text);
    return scale > 0 && scale <= 1 ? scale : fallback;
}

std::size_t scaled(std::size_t full, std::size_t least)
{
    return std::max(least, static_cast<std::size_t>(std::lround(static_cast<double>(full) * load_scale())));
}

struct datagram {
    std::string bytes;
    std::optional<std::vector<std::uint16_t>> codes; // nullopt: types nothing

    std::string echo() const { return bytes.substr(0, datagram_limit); }
};

std::string code_text(std::mt19937& rng, std::uint16_t code)
{
    switch (rng() % 3) {
    case 0:
        return std::to_string(code);
    case 1:
        return "\"" + std::to_string(code) + "\"";
    default:
        return "\" " + std::to_string(code) + " \"";
    }
}

datagram valid_small(std::mt19937& rng)
{
    std::vector<std::uint16_t> codes(1 + rng() % 4);
    for (auto& c : codes)
        c = static_cast<std::uint16_t>(1 + rng() % 119);
    bool as_object = rng() % 4 == 0;
    std::string text = as_object ? "{\"keycodes\":{" : "{\"keycodes\":[";
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (i)
            text += ",";
        if (as_object)
            text += "\"k" + std::to_string(i) + "\":";
        text += code_text(rng, codes[i]);
    }
    text += as_object ? "}}" : "]}";
    return {text, codes};
}

// A valid message of exactly one full datagram: two codes and a long member.
datagram full_datagram(std::mt19937& rng)
{
    std::vector<std::uint16_t> codes{static_cast<std::uint16_t>(1 + rng() % 119),
                                     static_cast<std::uint16_t>(1 + rng() % 119)};
    std::string head = "{\"keycodes\":[" + std::to_string(codes[0]) + "," + std::to_string(codes[1]) + "],\"pad\":\"";
    std::string tail = "\"}";
    return {head + std::string(datagram_limit - head.size() - tail.size(), 'x') + tail, codes};
}

// Longer than a datagram: the server takes its first 16384 bytes, which
// end inside a string, so it types nothing.
datagram oversized()
{
    return {"{\"keycodes\":[30],\"pad\":\"" + std::string(20000, 'y') + "\"}", std::nullopt};
}

std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

datagram too_deep()
{
    return {"{\"keycodes\":[30],\"x\":" + nested(5000) + "}", std::nullopt};
}

datagram deepest_allowed(std::mt19937& rng)
{
    auto code = static_cast<std::uint16_t>(1 + rng() % 119);
    return {"{\"keycodes\":[" + std::to_string(code) + "],\"x\":" + nested(31) + "}", std::vector<std::uint16_t>{code}};
}

datagram malformed(std::mt19937& rng)
{
    static const std::vector<std::string> texts{
        R"({"keycodes":[30,"30x"]})", R"({"keycodes":[65536]})", R"({"keycodes":[30.0]})",
        R"({"keycodes":[30])",        R"({"codes":[30]})",       "[30]",
        "hello",                      R"({"keycodes":[null]})",  std::string("{\"keycodes\":[30]}\0", 18)};
    return {texts[rng() % texts.size()], std::nullopt};
}

datagram any_datagram(std::mt19937& rng)
{
    unsigned pick = rng() % 100;
    if (pick < 50)
        return valid_small(rng);
    if (pick < 70)
        return malformed(rng);
    if (pick < 80)
        return {"", std::nullopt};
    if (pick < 85)
        return full_datagram(rng);
    if (pick < 88)
        return oversized();
    if (pick < 95)
        return too_deep();
    return deepest_allowed(rng);
}

std::vector<datagram> plan_for(std::size_t index, std::size_t messages)
{
    std::mt19937 rng(static_cast<std::mt19937::result_type>(index + 1));
    auto signature = static_cast<std::uint16_t>(signature_base + index);
    std::vector<datagram> plan{{"{\"keycodes\":[" + std::to_string(signature) + "]}", std::vector<std::uint16_t>{signature}}};
    while (plan.size() + 1 < messages)
        plan.push_back(any_datagram(rng));
    // A last datagram like no other: a stray or doubled echo anywhere
    // before it would show up in its place.
    plan.push_back({"{\"keycodes\":[],\"end\":" + std::to_string(index) + "}", std::vector<std::uint16_t>{}});
    return plan;
}

std::vector<key_event> typed_by(const std::vector<datagram>& plan)
{
    std::vector<key_event> events;
    for (const auto& d : plan)
        if (d.codes)
            for (const auto& e : typed(*d.codes))
                events.push_back(e);
    return events;
}

// Sends the whole plan with a few datagrams in flight; returns what went
// wrong, or "" when every echo came back whole and in order.
std::string converse(const std::string& socket_path, const std::vector<datagram>& plan)
{
    try {
        client peer(socket_path);
        std::size_t sent = 0;
        for (std::size_t received = 0; received < plan.size(); ++received) {
            while (sent < plan.size() && sent < received + window)
                peer.send(plan[sent++].bytes);
            std::string reply = peer.receive();
            if (reply != plan[received].echo())
                return "echo " + std::to_string(received) + " is not that of its datagram (" +
                       std::to_string(reply.size()) + " bytes)";
        }
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Connects and leaves in one of several ways, most of them while the server
// is still busy with what was sent.
void come_and_go(const std::string& socket_path, std::mt19937& rng)
{
    client peer(socket_path);
    switch (rng() % 5) {
    case 0:
        break;
    case 1:
        peer.send(valid_small(rng).bytes);
        break;
    case 2:
        peer.send(full_datagram(rng).bytes);
        break;
    case 3: {
        datagram first = valid_small(rng);
        peer.send(first.bytes);
        peer.send(too_deep().bytes);
        if (peer.receive() != first.echo())
            throw std::runtime_error("a leaving client got a wrong echo");
        break;
    }
    default:
        peer.send(oversized().bytes);
        peer.shutdown_sending();
        break;
    }
}

struct device_history {
    bool opened = false;
    bool created = false;
    bool destroyed = false;
    bool closed = false;
    std::vector<key_event> events;
};

constexpr unsigned long ui_dev_create = 0x5501;
constexpr unsigned long ui_dev_destroy = 0x5502;

// One pass over the log, one line at a time: the log of a full run is tens
// of megabytes, too much to hold as records all at once.
std::map<int, device_history> read_devices(const std::string& log)
{
    std::map<int, device_history> devices;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        auto parsed = test::parse_records(line);
        if (parsed.empty() || parsed.front().device == 0)
            continue;
        const test::record& r = parsed.front();
        device_history& d = devices[r.device];
        if (r.kind == "open") {
            d.opened = r.fields.size() >= 2 && r.fields[1][0] != '-';
        } else if (r.kind == "close") {
            d.closed = true;
        } else if (r.kind == "ioctl" && r.fields.size() >= 3 && r.fields[2] == "0") {
            unsigned long request = std::stoul(r.fields[0], nullptr, 16);
            d.created = d.created || request == ui_dev_create;
            d.destroyed = d.destroyed || request == ui_dev_destroy;
        } else if (r.kind == "write" && d.created && !d.destroyed) {
            std::string bytes = test::write_bytes(r);
            input_event e;
            if (bytes.size() != sizeof e)
                throw std::runtime_error("an event write of " + std::to_string(bytes.size()) + " bytes");
            std::memcpy(&e, bytes.data(), sizeof e);
            d.events.push_back({e.type, e.code, e.value});
        }
    }
    return devices;
}

// Only a guard against hanging, as long as the harness's: the wait ends as
// soon as cond holds.
template <typename Cond>
bool within_hang_guard(Cond cond)
{
    const char* guard = std::getenv("LUMOTRACE_TEST_HANG_GUARD");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(guard ? std::atoi(guard) : 60);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool is_peer_gone_line(const std::string& line)
{
    return line == std::strerror(EPIPE) || line == std::strerror(ECONNRESET);
}

} // namespace

TEST(load, many_clients_with_mixed_messages_while_others_come_and_go)
{
    server_process server;
    const std::string& path = server.socket_path();
    int idle_descriptors = server.open_descriptors();

    std::size_t messages = scaled(full_messages_per_client, 20);
    std::vector<std::vector<datagram>> plans;
    for (std::size_t i = 0; i < steady_clients; ++i)
        plans.push_back(plan_for(i, messages));

    std::atomic<bool> steady_done{false};
    std::vector<std::string> leaving_errors(leaving_threads);
    std::vector<std::thread> leaving;
    std::size_t leaving_connections = scaled(full_leaving_connections, 5);
    for (std::size_t t = 0; t < leaving_threads; ++t)
        leaving.emplace_back([&, t] {
            std::mt19937 rng(static_cast<std::mt19937::result_type>(1000 + t));
            try {
                for (std::size_t n = 0; n < leaving_connections && !steady_done; ++n)
                    come_and_go(path, rng);
            } catch (const std::exception& e) {
                leaving_errors[t] = e.what();
            }
        });

    std::vector<std::string> errors(steady_clients);
    std::vector<std::thread> steady;
    for (std::size_t i = 0; i < steady_clients; ++i)
        steady.emplace_back([&, i] { errors[i] = converse(path, plans[i]); });
    for (auto& t : steady)
        t.join();
    steady_done = true;
    for (auto& t : leaving)
        t.join();

    for (std::size_t i = 0; i < steady_clients; ++i)
        EXPECT_EQ(errors[i], "") << "steady client " << i;
    for (std::size_t t = 0; t < leaving_threads; ++t)
        EXPECT_EQ(leaving_errors[t], "") << "leaving thread " << t;
    ASSERT_TRUE(server.running()) << server.err();

    // Connections are accepted in the order they came: once this one is
    // answered, every client before it has had its keyboard.
    {
        client last_in_line(path);
        EXPECT_EQ(last_in_line.round_trip("{}"), "{}");
    }

    // Each keyboard holds a descriptor of its own: once they are all back
    // to the idle count, every session has ended and the log is complete.
    bool settled = within_hang_guard([&] { return server.open_descriptors() == idle_descriptors; });
    EXPECT_TRUE(settled);
    EXPECT_EQ(server.open_descriptors(), idle_descriptors);

    // Every keyboard that came to life was removed and its node closed.
    const std::string log_path = server.directory() + "/platform.log";
    std::string log = test::read_file(log_path);
    std::map<int, device_history> devices = read_devices(log);
    std::size_t created = 0;
    for (const auto& [number, d] : devices) {
        created += d.created;
        EXPECT_TRUE(d.opened && d.created) << "device " << number << " was not set up";
        EXPECT_TRUE(d.destroyed && d.closed) << "device " << number << " outlived its client";
    }
    EXPECT_GE(created, steady_clients);

    // Each steady client's keyboard typed exactly that client's valid
    // messages, in order, and nothing else.
    std::vector<bool> found(steady_clients, false);
    for (const auto& [number, d] : devices) {
        if (d.events.empty() || d.events.front().code < signature_base)
            continue;
        std::size_t index = d.events.front().code - signature_base;
        ASSERT_LT(index, steady_clients) << "device " << number;
        EXPECT_FALSE(found[index]) << "two keyboards for steady client " << index;
        found[index] = true;
        std::vector<key_event> expected = typed_by(plans[index]);
        EXPECT_TRUE(d.events == expected) << "keyboard of steady client " << index << ": " << d.events.size()
                                          << " events, expected " << expected.size();
    }
    EXPECT_EQ(std::count(found.begin(), found.end(), true), static_cast<long>(steady_clients));

    // The only reports are of peers that were gone when their session
    // answered.
    std::istringstream err(server.err());
    std::string line;
    while (std::getline(err, line))
        EXPECT_TRUE(is_peer_gone_line(line)) << line;

    // And the server still serves.
    const std::string last_message = R"({"keycodes":[42,30]})";
    client late(path);
    EXPECT_EQ(late.round_trip(last_message), last_message);
    // Only the log's new part, which holds all of the new keyboard's life.
    int last_device = static_cast<int>(devices.size()) + 1;
    std::string new_part = test::read_file(log_path).substr(log.size());
    EXPECT_TRUE(read_devices(new_part)[last_device].events == typed({42, 30}));
}
