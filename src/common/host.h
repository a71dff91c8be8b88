// IP address literals in host texts, read without name resolution. Hosts of
// listeners may write an IPv6 literal in brackets, and how strictly differs
// by caller, so the policy is always named:
//   - socket_address: the gateway's HTTP address, "a.b.c.d:port" or
//     "[v6]:port" and nothing else;
//   - Brackets::kOnePair: binds that resolve any other text as a name (the
//     admin listener, the TCP connector), "::1" or "[::1]";
//   - Brackets::kStray: the admin's loopback check, which drops every
//     leading "[" and trailing "]".
//
// Header-only: every user binds sockets and links Asio already, and the
// common library stays free of it.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/text.h"

namespace pelmora::host {

enum class Brackets {
  kOnePair,  // one enclosing pair dropped; "[::1" stays as it is
  kStray,    // every leading "[" and every trailing "]" dropped
};

// The host text without its brackets under the policy.
inline std::string_view unbracketed(std::string_view host, Brackets brackets) {
  if (brackets == Brackets::kOnePair) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
  }
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

// The address the host text spells (an IPv6 scope id as Asio reads it), or
// nothing for a name or any other text.
inline std::optional<boost::asio::ip::address> ip_literal(std::string_view host, Brackets brackets) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(unbracketed(host, brackets)), ec);
  if (ec) return std::nullopt;
  return address;
}

// "a.b.c.d:port" or "[v6]:port" with the port in decimal, 0 to 65535; no
// scope ids, no blanks. Nothing for any other text.
inline std::optional<boost::asio::ip::tcp::endpoint> socket_address(std::string_view text) {
  namespace ip = boost::asio::ip;
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> port = text::parse_decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    std::string inner = host.substr(1, host.size() - 2);
    ip::address_v6::bytes_type bytes;
    if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
    return ip::tcp::endpoint(ip::address_v6(bytes), static_cast<unsigned short>(*port));
  }
  ip::address_v4::bytes_type bytes;
  if (inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::nullopt;
  return ip::tcp::endpoint(ip::address_v4(bytes), static_cast<unsigned short>(*port));
}

}  // namespace pelmora::host
