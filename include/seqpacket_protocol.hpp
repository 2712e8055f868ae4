// SPDX-License-Identifier: MIT
// The listening socket's protocol: a Unix-domain sequenced-packet socket.
// Asio has no such protocol of its own, so this class describes it for the
// acceptor; connected sockets use Asio's generic seq_packet_protocol, which
// converts from this one through family() and protocol().
#pragma once

#include <boost/asio/basic_seq_packet_socket.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/local/basic_endpoint.hpp>

#include <sys/socket.h>

namespace seqpacket {

class seqpacket_protocol {
public:
    using endpoint = boost::asio::local::basic_endpoint<seqpacket_protocol>;
    // The acceptor template asks for a socket type of the protocol.
    using socket = boost::asio::basic_seq_packet_socket<seqpacket_protocol>;
    using acceptor = boost::asio::basic_socket_acceptor<seqpacket_protocol>;

    int type() const noexcept { return SOCK_SEQPACKET; }
    int protocol() const noexcept { return 0; }
    int family() const noexcept { return AF_UNIX; }
};

} // namespace seqpacket
