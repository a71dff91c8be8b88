/*
 * Checks the text helpers: strict UTF-8 validation, lossy repair with U+FFFD, Unicode-aware
 * trimming, ASCII-only lowercasing, bounded decimal parsing, control-character escaping and
 * constant-time comparison.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace pelmora::text {
namespace {

TEST(TextTest, Utf8Validation) {
  struct Case {
    std::string s;
    bool valid;
  };
  // Overlong forms, surrogates, code points above U+10FFFF, cut-short sequences and lone
  // continuation bytes are all invalid.
  Case cases[] = {
      {"plain", true},        {"\xd0\x9f\xd1\x80", true}, {"\xf0\x9f\x98\x80", true}, {"\xc0\xaf", false},
      {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\xe2\x82", false},       {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.s), c.valid) << c.s;
}

TEST(TextTest, LossyUtf8ReplacesEachBadByte) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xd0\x9f\xf0\x9f\x98\x80", "\xd0\x9f\xf0\x9f\x98\x80"},
      {"bad\xff.json", "bad\xEF\xBF\xBD.json"},
      {"\xe2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // cut short: each byte replaced
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  // Replacement goes byte by byte, not sequence by sequence. A three-byte surrogate becomes three
  // U+FFFD, each written as EF BF BD.
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(TextTest, TrimAndCase) {
  EXPECT_EQ(trim_unicode("  Info \t"), "Info");
  // Trimming also removes a no-break space and an ideographic space. ascii_lower changes only
  // ASCII letters and leaves the multibyte letter as it was.
  EXPECT_EQ(trim_unicode("\xc2\xa0x y\xe3\x80\x80"), "x y");
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(ascii_lower("DEBUG \xc3\x84"), "debug \xc3\x84");
}

TEST(TextTest, DecimalParsing) {
  // Leading zeros pass, while hex, empty text, a leading space and values past the bound fail.
  // With no bound given, UINT64_MAX is the largest value accepted.
  EXPECT_EQ(parse_decimal("8080", 65535), 8080u);
  EXPECT_EQ(parse_decimal("010", 65535), 10u);
  EXPECT_FALSE(parse_decimal("0x1F90", 65535));
  EXPECT_FALSE(parse_decimal("", 65535));
  EXPECT_FALSE(parse_decimal("65536", 65535));
  EXPECT_FALSE(parse_decimal(" 80", 65535));
  EXPECT_FALSE(parse_decimal("18446744073709551616"));
  EXPECT_EQ(parse_decimal("18446744073709551615"), UINT64_MAX);
}

TEST(TextTest, EscapesControlCharacters) {
  EXPECT_EQ(escape_control("a\nINFO forged"), "a\\nINFO forged");
  EXPECT_EQ(escape_control(std::string("x\0y\x1b", 4)), "x\\x00y\\x1b");
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

}  // namespace
}  // namespace pelmora::text
