// SPDX-License-Identifier: MIT
// A connection to the server that types key messages on its keyboard:
// waits for the desktop to take up the new keyboard, paces the messages for
// the programs that read it, and lingers at the end so that they read the
// last keys before the keyboard goes.
#pragma once

#include "lumotrace/event_pacer.hpp"
#include "lumotrace/key_message.hpp"
#include "lumotrace/seqpacket_socket.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace lumotrace {

// The server makes a keyboard for every connection; a desktop takes it up
// only once udev has announced it and the desktop's input library has
// opened it, which takes tens of milliseconds on a desktop and more on a
// small board (in an emulated machine, an X server enabled it 116 to 199 ms
// after the connect, and 366 to 736 ms when its keymap was new to it).
// Keys typed before that reach nobody. The wait ends when the keyboard is
// live (class desktop); this bounds it, with room for a slow board.
inline constexpr std::chrono::milliseconds default_wait_after_connect{2000};
// When the connection closes, the server removes the keyboard, and the
// kernel drops every event that a reader has not read yet: stay connected
// for six 16 ms reader periods after the last echo, one for the read and
// five for frames the reader misses.
inline constexpr std::chrono::milliseconds default_linger{100};

struct typing_options {
    // The longest wait until the keyboard is live; zero: no wait. With
    // fixed_wait, exactly this long instead, without watching.
    std::chrono::milliseconds wait_after_connect = default_wait_after_connect;
    bool fixed_wait = false;
    std::chrono::milliseconds linger = default_linger;
    // Empty: paced by events (an event_pacer). Otherwise at least this long
    // from one message's echo to the next message; zero: not paced at all,
    // as fast as the server types, which a slow reader may not keep up with.
    std::optional<std::chrono::milliseconds> delay;
};

// LUMOTRACE_SOCKET if it is set and not empty, else the service's socket.
std::string default_socket_path();

// "cannot connect to PATH: ...", a closed connection or a wrong echo, with
// how much of the text was typed. code() is the system's error where there
// was one (connect's, for a socket that is missing or denied).
class connection_error : public std::runtime_error {
public:
    explicit connection_error(const std::string& what, std::error_code code = {})
        : std::runtime_error(what), code_(code)
    {
    }
    std::error_code code() const { return code_; }

private:
    std::error_code code_;
};

class desktop;

class connection {
public:
    // Connects, then waits until the keyboard is live, as the desktop (made
    // before connecting) tells; without one given, one made here. With
    // options.fixed_wait, waits options.wait_after_connect blindly.
    connection(const std::string& socket_path, typing_options options = {}, desktop* watched = nullptr);
    ~connection();
    connection(connection&&) noexcept;
    connection& operator=(connection&&) noexcept;

    // How the wait after connecting ended.
    enum class readiness { live, bound_passed, not_watched };
    readiness keyboard_readiness() const { return readiness_; }

    // Sends the messages one by one, each once the pacing lets it, and waits
    // for each echo: when this returns, all of them have been typed.
    void type(const key_messages& messages);

    // Waits the linger after the last echo, then closes. Without it, the
    // destructor closes at once.
    void finish();

    // Messages echoed since connecting.
    std::size_t messages_typed() const { return typed; }

private:
    using clock = event_pacer::clock;

    void wait_for_turn(std::size_t events) const;
    void type_one(const std::string& datagram);

    // Made before the socket connects, when the caller gives no desktop.
    std::unique_ptr<desktop> own_desktop;
    seqpacket_socket socket;
    typing_options options;
    event_pacer pacer;
    std::optional<clock::time_point> last_echo;
    std::size_t typed = 0;
    std::vector<char> buffer;
    readiness readiness_ = readiness::not_watched;
};

} // namespace lumotrace
