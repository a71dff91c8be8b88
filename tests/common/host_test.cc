/*
 * Checks the host-string helpers: bracket removal under two policies, and IP-literal recognition
 * with no name lookup. kOnePair removes one enclosing pair only when both ends are present. kStray
 * strips leading '[' and trailing ']' characters whether or not they pair.
 */
#include "common/host.h"

#include <gtest/gtest.h>

namespace pelmora::host {
namespace {

TEST(HostTest, BracketPolicies) {
  struct Case {
    std::string host;
    std::string one_pair;
    std::string stray;
  } cases[] = {
      {"[::1]", "::1", "::1"},         {"::1", "::1", "::1"},
      {"[[::1]]", "[::1]", "::1"},     {"[::1", "[::1", "::1"},
      {"::1]", "::1]", "::1"},         {"[]", "", ""},
      {"[", "[", ""},                  {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"[localhost]", "localhost", "localhost"},
  };
  // For example, "[[::1]]" under kOnePair loses only its outer pair and gives "[::1]", while
  // kStray gives "::1".
  for (const auto& c : cases) {
    EXPECT_EQ(unbracketed(c.host, Brackets::kOnePair), c.one_pair) << c.host;
    EXPECT_EQ(unbracketed(c.host, Brackets::kStray), c.stray) << c.host;
  }
}

TEST(HostTest, IpLiteralsWithoutResolution) {
  struct Case {
    std::string host;
    Brackets brackets;
    std::optional<std::string> address;  // nothing: no literal
  } cases[] = {
      {"127.0.0.1", Brackets::kOnePair, "127.0.0.1"},
      {"[::1]", Brackets::kOnePair, "::1"},
      {"::ffff:1.2.3.4", Brackets::kOnePair, "::ffff:1.2.3.4"},
      {"[[::1]]", Brackets::kOnePair, std::nullopt},
      {"[[::1]]", Brackets::kStray, "::1"},
      {"[127.0.0.1", Brackets::kOnePair, std::nullopt},
      {"[127.0.0.1", Brackets::kStray, "127.0.0.1"},
      {"localhost", Brackets::kOnePair, std::nullopt},
      {"01.2.3.4", Brackets::kOnePair, std::nullopt},
      {" 127.0.0.1", Brackets::kOnePair, std::nullopt},
      {"", Brackets::kStray, std::nullopt},
  };
  // A literal must be the whole string once brackets are handled, so a name, a leading space, a
  // leading-zero octet or leftover brackets all give no address.
  for (const auto& c : cases) {
    auto parsed = ip_literal(c.host, c.brackets);
    ASSERT_EQ(parsed.has_value(), c.address.has_value()) << c.host;
    if (parsed) {
      EXPECT_EQ(parsed->to_string(), *c.address) << c.host;
    }
  }
  // The %1 suffix is read as numeric scope id 1, yet socket_address rejects the same bracketed
  // text followed by a port.
  auto scoped = ip_literal("[fe80::1%1]", Brackets::kOnePair);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->to_v6().scope_id(), 1u);
  // The HTTP address takes no scope id.
  EXPECT_FALSE(socket_address("[fe80::1%1]:80"));
}

}  // namespace
}  // namespace pelmora::host
