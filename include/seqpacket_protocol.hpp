// SPDX-License-Identifier: MIT
// The listening socket's protocol: a Unix-domain sequenced-packet socket.
// Asio's generic seq_packet_protocol would open the acceptor as well, but
// this class is kept as the program's own: on it Asio's Unix-domain endpoint
// is built straight from the path (refusing one too long), which the generic
// endpoint only takes as a raw socket address. Connected sockets use the
// generic protocol, which converts from this one through family() and
// protocol().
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
