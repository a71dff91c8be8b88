// Socket-address text: parsing the listener address (IP literals only, no
// name resolution), printing it, and the peer-IP text that logs and
// handlers use for a connected client.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "common/error.h"

namespace pelmora::http {

// host::socket_address, failing with "invalid socket address syntax" for
// any text it does not take.
Result<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// "0.0.0.0:8080", "[::1]:8080".
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

// The peer's IP as text: no port, no IPv6 scope, IPv4-mapped IPv6 kept in
// mixed form ("::ffff:192.0.2.1").
std::string peer_ip_text(const boost::asio::ip::address& address);

}  // namespace pelmora::http
