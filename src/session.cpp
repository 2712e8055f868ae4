// SPDX-License-Identifier: MIT
// The per-connection loop: receive a datagram, type it, echo it.
#include "session.hpp"

#include "error_text.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>

#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <utility>

session::session(boost::asio::generic::seq_packet_protocol::socket socket)
    : socket(std::move(socket))
{
}

void session::start()
{
    // The bound shared pointer keeps the session alive exactly as long as
    // its coroutine.
    boost::asio::spawn(socket.get_executor(),
                       std::bind(&session::serve, shared_from_this(), std::placeholders::_1));
}

void session::serve(boost::asio::yield_context yield)
{
    try {
        // Lets the echo below be sent without a wait whenever it can be.
        socket.non_blocking(true);
        for (;;) {
            boost::asio::socket_base::message_flags send_flags = MSG_EOR | MSG_WAITALL;
            boost::asio::socket_base::message_flags received_flags = 0;
            std::size_t n = socket.async_receive(boost::asio::buffer(data), received_flags, yield);

            if (n > 0) {
                std::string text(data.data(), n);
                // A malformed key message is the client's business: it still
                // gets its echo, and nothing is reported.
                try {
                    device.send_keys(text);
                } catch (...) {
                }
            }

            // The same send as async_send's first attempt, without the
            // round through the event loop when the peer's queue takes it
            // at once; only a full queue makes the coroutine wait.
            boost::system::error_code ec;
            socket.send(boost::asio::buffer(data, n), send_flags, ec);
            if (ec == boost::asio::error::would_block)
                socket.async_send(boost::asio::buffer(data, n), send_flags, yield);
            else if (ec)
                throw boost::system::system_error(ec);
        }
    } catch (const std::exception& e) {
        std::cerr << error_text{e} << "\n";
        socket.close();
    }
}
