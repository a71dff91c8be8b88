#include "http/address.h"

#include <arpa/inet.h>

#include "common/text.h"

namespace pelmora::http {

namespace ip = boost::asio::ip;

Result<ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  const Error syntax("invalid socket address syntax");
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return syntax;
  std::string host(text.substr(0, colon));
  std::optional<uint64_t> port = text::parse_decimal(text.substr(colon + 1), 65535);
  if (!port) return syntax;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return syntax;
    std::string inner = host.substr(1, host.size() - 2);
    ip::address_v6::bytes_type bytes;
    if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return syntax;
    return ip::tcp::endpoint(ip::address_v6(bytes), static_cast<unsigned short>(*port));
  }
  ip::address_v4::bytes_type bytes;
  if (inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return syntax;
  return ip::tcp::endpoint(ip::address_v4(bytes), static_cast<unsigned short>(*port));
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
  v6.scope_id(0);
  return v6.to_string();
}

}  // namespace pelmora::http
