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
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumotrace {

// The server makes a keyboard for every connection; a desktop takes it up
// only once udev has announced it and the desktop's input library has
// opened it, which takes tens of milliseconds on a desktop and more on a
// small board. Keys typed before that reach nobody.
inline constexpr std::chrono::milliseconds default_wait_after_connect{500};
// When the connection closes, the server removes the keyboard, and the
// kernel drops every event that a reader has not read yet: stay connected
// for six 16 ms reader periods after the last echo, one for the read and
// five for frames the reader misses.
inline constexpr std::chrono::milliseconds default_linger{100};

struct typing_options {
    std::chrono::milliseconds wait_after_connect = default_wait_after_connect;
    std::chrono::milliseconds linger = default_linger;
    // Empty: paced by events (an event_pacer). Otherwise at least this long
    // from one message's echo to the next message; zero: not paced at all,
    // as fast as the server types, which a slow reader may not keep up with.
    std::optional<std::chrono::milliseconds> delay;
};

// LUMOTRACE_SOCKET if it is set and not empty, else the service's socket.
std::string default_socket_path();

// "cannot connect to PATH: ...", a closed connection or a wrong echo, with
// how much of the text was typed.
class connection_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class connection {
public:
    // Connects, then waits options.wait_after_connect.
    connection(const std::string& socket_path, typing_options options = {});

    // Sends the messages one by one, each once the pacing lets it, and waits
    // for each echo: when this returns, all of them have been typed.
    void type(const std::vector<key_message>& messages);

    // Waits the linger after the last echo, then closes. Without it, the
    // destructor closes at once.
    void finish();

    // Messages echoed since connecting.
    std::size_t messages_typed() const { return typed; }

private:
    using clock = event_pacer::clock;

    void wait_for_turn(std::size_t events) const;
    void type_one(const std::string& datagram);

    seqpacket_socket socket;
    typing_options options;
    event_pacer pacer;
    std::optional<clock::time_point> last_echo;
    std::size_t typed = 0;
    std::vector<char> buffer;
};

} // namespace lumotrace
