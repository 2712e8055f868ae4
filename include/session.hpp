// SPDX-License-Identifier: MIT
// One client connection: receives key messages, types them on the
// connection's own keyboard and echoes every datagram back.
#pragma once

#include "keyboard.hpp"

#include <lumotrace/protocol.hpp>

#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/spawn.hpp>

#include <array>
#include <cstddef>
#include <memory>

// The most bytes of one datagram that a session takes.
constexpr std::size_t buffer_size = lumotrace::protocol::max_datagram_size;

class session : public std::enable_shared_from_this<session> {
public:
    // Takes over the connection and creates its keyboard, whose exception
    // passes through unchanged.
    explicit session(boost::asio::generic::seq_packet_protocol::socket socket);

    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Spawns serve(); the coroutine holds the session alive from here on.
    void start();

    // The receive, type, echo loop; returns once the connection has failed.
    void serve(boost::asio::yield_context yield);

private:
    boost::asio::generic::seq_packet_protocol::socket socket;
    std::array<char, buffer_size> data;
    keyboard device;
};
