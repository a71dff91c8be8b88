// How the connector's log lines write an address: "127.0.0.1:7000",
// "[::1]:7000", without an IPv6 scope.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace pelmora::connectors::tcp {

inline std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (!address.is_v6()) return address.to_string() + ":" + port;
  auto v6 = address.to_v6();
  v6.scope_id(0);
  std::string out = "[";
  out += v6.to_string();
  out += "]:";
  out += port;
  return out;
}

}  // namespace pelmora::connectors::tcp
