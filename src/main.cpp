// SPDX-License-Identifier: MIT
// Process entry: checks the command line, listens on the socket path and
// gives every accepted connection a session of its own.
#include "error_text.hpp"
#include "seqpacket_protocol.hpp"
#include "session.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <utility>

namespace {

// Fixed rather than Asio's default, which follows SOMAXCONN.
constexpr int listen_backlog = 128;

// Opens, binds and listens, throwing with the failed step as location.
void listen_on(seqpacket::seqpacket_protocol::acceptor& acceptor,
               const seqpacket::seqpacket_protocol::endpoint& endpoint)
{
    acceptor.open(endpoint.protocol());
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(listen_backlog);
}

} // namespace

int main(int argc, char* argv[])
{
    try {
        if (argc != 2) {
            std::cerr << "Usage: lumotrace_server <file> (e.g. /tmp/ovex-lumotrace.socket)\n"
                      << "*** WARNING: existing file is removed ***\n";
            return 1;
        }

        // io_service, the event loop's name in this program's design: on
        // Boost 1.74 and 1.83 alike it is io_context under its other name.
        boost::asio::io_service io_service;

        std::remove(argv[1]);

        auto accept_loop = [&io_service, &argv](boost::asio::yield_context yield) {
            seqpacket::seqpacket_protocol::endpoint endpoint(argv[1]);
            seqpacket::seqpacket_protocol::acceptor acceptor(io_service);
            listen_on(acceptor, endpoint);

            for (;;) {
                boost::system::error_code ec;
                boost::asio::generic::seq_packet_protocol::socket socket(io_service);
                acceptor.async_accept(socket, yield[ec]);
                // A failed accept is dropped: the next one starts at once.
                if (!ec) {
                    auto client = std::make_shared<session>(std::move(socket));
                    client->start();
                }
            }
        };
        boost::asio::spawn(io_service, accept_loop);

        io_service.run();
    } catch (const std::exception& e) {
        std::cerr << "Exception: " << error_text{e} << "\n";
        return 1;
    }
    return 0;
}
