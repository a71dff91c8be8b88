/*
 * Converts between socket-address text and TCP endpoints. Parsing is left to host::socket_address.
 * Formatting wraps IPv6 in brackets and reuses peer_ip_text for the address part.
 */
#include "http/address.h"

#include "common/host.h"

namespace pelmora::http {

namespace ip = boost::asio::ip;

Result<ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  if (auto endpoint = host::socket_address(text)) return *endpoint;
  return Error("invalid socket address syntax");
}

std::string format_socket_address(const ip::tcp::endpoint& endpoint) {
  const ip::address& a = endpoint.address();
  std::string port = std::to_string(endpoint.port());
  if (!a.is_v6()) return a.to_string() + ":" + port;
  // Appended piece by piece: "[" + text trips a g++ 12 -Wrestrict false positive.
  std::string out = "[";
  out += peer_ip_text(a);
  out += "]:";
  out += port;
  return out;
}

std::string peer_ip_text(const ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return "::ffff:" + ip::make_address_v4(ip::v4_mapped, v6).to_string();
  // Clearing the scope id drops the "%n" suffix a link-local address would otherwise carry.
  v6.scope_id(0);
  return v6.to_string();
}

}  // namespace pelmora::http
