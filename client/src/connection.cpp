// SPDX-License-Identifier: MIT
#include "lumotrace/connection.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

namespace lumotrace {

namespace {

constexpr const char* service_socket_path = "/run/lumotrace/lumotrace.socket";

// The longest datagram the server echoes, and one byte more, so that a
// longer reply shows as wrong instead of being cut to the right length.
constexpr std::size_t echo_buffer_size = 16384 + 1;

seqpacket_socket connect_to(const std::string& path)
{
    try {
        return seqpacket_socket::connect(path);
    } catch (const std::system_error& e) {
        throw connection_error("cannot connect to " + path + ": " + e.code().message());
    }
}

// The bytes as they can be shown in one line of text.
std::string printable(std::string_view bytes)
{
    constexpr std::size_t shown = 80;
    std::string text;
    for (std::size_t i = 0; i < bytes.size() && i < shown; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
        } else {
            static const char digits[] = "0123456789abcdef";
            text += "\\x";
            text += digits[c >> 4];
            text += digits[c & 15];
        }
    }
    if (bytes.size() > shown)
        text += "...";
    return text;
}

// Thrown out of type_one, completed with the counts by type().
struct failure {
    std::string what;
};

} // namespace

std::string default_socket_path()
{
    const char* path = std::getenv("LUMOTRACE_SOCKET");
    return path && *path ? path : service_socket_path;
}

connection::connection(const std::string& socket_path, typing_options options)
    : socket(connect_to(socket_path)), options(options), buffer(echo_buffer_size)
{
    std::this_thread::sleep_for(options.wait_after_connect);
}

void connection::type(const std::vector<key_message>& messages)
{
    std::size_t done = 0;
    try {
        for (const key_message& message : messages) {
            wait_for_turn(event_count(message));
            type_one(to_json(message));
            pacer.echoed(event_count(message), *last_echo);
            ++done;
            ++typed;
        }
    } catch (const failure& f) {
        throw connection_error(f.what + ": " + std::to_string(done) + " of " + std::to_string(messages.size()) +
                               " messages typed");
    }
}

void connection::wait_for_turn(std::size_t events) const
{
    if (!last_echo)
        return;
    if (!options.delay)
        std::this_thread::sleep_until(pacer.earliest_send(events, clock::now()));
    else if (options.delay->count() > 0)
        std::this_thread::sleep_until(*last_echo + *options.delay);
}

void connection::type_one(const std::string& datagram)
{
    try {
        socket.send(datagram);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::broken_pipe || e.code() == std::errc::connection_reset)
            throw failure{"the server closed the connection"};
        throw failure{"cannot send to the server: " + e.code().message()};
    }
    std::size_t received;
    try {
        received = socket.receive(buffer.data(), buffer.size());
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::connection_reset)
            throw failure{"the server closed the connection"};
        throw failure{"cannot receive from the server: " + e.code().message()};
    }
    if (received == 0)
        throw failure{"the server closed the connection"};
    std::string_view echo(buffer.data(), received);
    if (echo != datagram)
        throw failure{"wrong echo from the server: sent " + datagram + ", received " + printable(echo)};
    last_echo = clock::now();
}

void connection::finish()
{
    if (last_echo)
        std::this_thread::sleep_until(*last_echo + options.linger);
    socket.close();
}

} // namespace lumotrace
