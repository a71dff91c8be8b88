/*
 * Table tests for peer_ip_text, for parse_socket_address with format_socket_address, and for
 * safe_relative_path from http/path.h.
 */
#include "http/address.h"

#include <gtest/gtest.h>

#include "http/path.h"

namespace pelmora::http {
namespace {

namespace ip = boost::asio::ip;

// The scope id is dropped, and an IPv4-mapped address is kept in its mixed IPv6 form rather than
// unwrapped to plain IPv4.
TEST(PeerIpTextTest, NoPortNoScopeMappedStaysMixed) {
  struct Case {
    ip::address address;
    std::string text;
  } cases[] = {
      {ip::make_address("127.0.0.1"), "127.0.0.1"},
      {ip::make_address("::1"), "::1"},
      {ip::make_address("2001:db8::7"), "2001:db8::7"},
      {ip::make_address("fe80::1%1"), "fe80::1"},
      {ip::make_address("::ffff:192.0.2.1"), "::ffff:192.0.2.1"},
      {ip::make_address("::ffff:10.0.0.255"), "::ffff:10.0.0.255"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_ip_text(c.address), c.text);
}

// Only numeric literals with a port from 0 to 65535 are accepted, with IPv6 in brackets. Scope
// ids, leading zeros, whitespace and a missing port all fail with the same message.
TEST(SocketAddressTest, ParsesIpLiteralsOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> formatted;  // nullopt: syntax error
  } cases[] = {
      {"0.0.0.0:8080", "0.0.0.0:8080"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"[::]:8080", "[::]:8080"},
      {"[::1]:65535", "[::1]:65535"},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80"},
      {"::1:8080", std::nullopt},          // IPv6 needs brackets
      {"localhost:8080", std::nullopt},    // no name resolution
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"01.2.3.4:80", std::nullopt},
      {" 127.0.0.1:80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"[::1:80", std::nullopt},
      {":80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_socket_address(c.text);
    if (!c.formatted) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().render(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(format_socket_address(*parsed), *c.formatted);
    }
  }
}

// Empty and "." segments are dropped and %2F decodes to a separator. ".." as a whole segment, even
// percent-encoded or formed after decoding, is refused, as are backslashes, NUL bytes and broken
// escapes; "a..b" passes.
TEST(PathTest, SafeRelativePathRefusesEveryWayUp) {
  struct Case {
    std::string encoded;
    std::optional<std::string> relative;
  } cases[] = {
      {"/", ""},
      {"/a/b.txt", "a/b.txt"},
      {"//a//./b/", "a/b"},
      {"/a%20b", "a b"},
      {"/a%2Fb", "a/b"},
      {"/a..b/c", "a..b/c"},
      {"/..", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/%2e%2E/x", std::nullopt},
      {"/a/..%2fb", std::nullopt},
      {"/a%5cb", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/bad%2", std::nullopt},
      {"/bad%g1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_relative_path(c.encoded), c.relative) << c.encoded;
}

}  // namespace
}  // namespace pelmora::http
