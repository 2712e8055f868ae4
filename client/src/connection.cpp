// SPDX-License-Identifier: MIT
#include "lumotrace/connection.hpp"

#include "lumotrace/protocol.hpp"
#include "lumotrace/desktop.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

namespace lumotrace {

namespace {

// The longest datagram the server echoes, and one byte more, so that a
// longer reply shows as wrong instead of being cut to the right length.
constexpr std::size_t echo_buffer_size = protocol::max_datagram_size + 1;

seqpacket_socket connect_to(const std::string& path)
{
    try {
        return seqpacket_socket::connect(path);
    } catch (const std::system_error& e) {
        // Adds the path to the text and keeps the error code, so that a caller can still tell the
        // causes apart.
        throw connection_error("cannot connect to " + path + ": " + e.code().message(), e.code());
    }
}

// The bytes as they can be shown in one line of text.
std::string printable(std::string_view bytes)
{
    // Counts bytes of input, not characters of output: an unprintable byte takes four, so the text
    // can reach 320 characters before the dots.
    constexpr std::size_t shown = 80;
    std::string text;
    for (std::size_t i = 0; i < bytes.size() && i < shown; ++i) {
        // Where char is signed, a byte from 0x80 up would be negative and c >> 4 would index
        // before the digits.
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
    // A variable that is set but empty counts as unset.
    return path && *path ? path : protocol::service_socket_path;
}

namespace {

// True when the wait is only an upper bound that the desktop may cut short. The constructor asks
// twice, to decide on making a desktop and on using one, and both answers must agree.
bool watching(const typing_options& options)
{
    return !options.fixed_wait && options.wait_after_connect.count() > 0;
}

} // namespace

connection::connection(const std::string& socket_path, typing_options options, desktop* watched)
    : own_desktop(watching(options) && !watched ? std::make_unique<desktop>() : nullptr),
      socket(connect_to(socket_path)), options(options), buffer(echo_buffer_size)
{
    if (!watching(options)) {
        // Reached with fixed_wait, which sleeps the whole time, or with a wait of zero or less,
        // which returns at once.
        std::this_thread::sleep_for(options.wait_after_connect);
        return;
    }
    desktop& d = watched ? *watched : *own_desktop;
    // Running out of time does not throw; it is only recorded, and the connection can still type.
    readiness_ = d.wait_until_live(options.wait_after_connect) ? readiness::live : readiness::bound_passed;
}

connection::~connection() = default;
connection::connection(connection&&) noexcept = default;
connection& connection::operator=(connection&&) noexcept = default;

// Works in lock step: each message is sent only after the echo of the one before it has arrived
// and matched.
void connection::type(const key_messages& messages)
{
    std::size_t done = 0;
    try {
        for (const key_message& message : messages) {
            wait_for_turn(event_count(message));
            type_one(to_json(message));
            // type_one() returns normally only after setting last_echo, so there is a value to
            // read here.
            pacer.echoed(event_count(message), *last_echo);
            ++done;
            ++typed;
        }
    } catch (const failure& f) {
        // done covers this call alone, while typed runs on across calls. A failure at the third of
        // five messages reports "2 of 5", though the server may have received the third.
        throw connection_error(f.what + ": " + std::to_string(done) + " of " + std::to_string(messages.size()) +
                               " messages typed");
    }
}

void connection::wait_for_turn(std::size_t events) const
{
    // Before the first echo there is nothing to keep a distance from. After it, the pacer decides
    // if no delay was given; a given delay runs from the last echo, and a delay of zero sends at
    // once.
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
        // A closed connection can show up as either error on sending, and as a reset or an empty
        // read on receiving; all of them give the same message.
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
    // Set only once the echo has matched, so pacing and linger count from the last confirmed
    // message.
    last_echo = clock::now();
}

void connection::finish()
{
    // Time already gone since the last echo counts: with a linger of 100 ms and an echo 70 ms ago,
    // 30 ms remain. If nothing was typed, the socket closes at once.
    if (last_echo)
        std::this_thread::sleep_until(*last_echo + options.linger);
    socket.close();
}

} // namespace lumotrace
