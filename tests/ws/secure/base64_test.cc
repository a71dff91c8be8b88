/*
 * Checks the base64 helpers against fixed strings and a round trip. Encoding always pads with '=',
 * and decoding accepts only the exact text that encoding would produce, returning no value for
 * anything else.
 */
#include "ws/secure/base64.h"

#include <gtest/gtest.h>

namespace pelmora::ws::secure {
namespace {

TEST(Base64, EncodesPaddedStandardAlphabet) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // The two non-alphanumeric characters of the standard alphabet, '+' and '/', appear here, not
  // the URL-safe '-' and '_'.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(Base64, DecodesOnlyCanonicalText) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // A want of nullopt means decode must refuse the whole text, not return partial bytes; "YR=="
  // and "Zm9=" are refused like "Zh==", for bits set past the last whole byte.
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9vYmFy", std::string("foobar")},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"AAAA", std::string(3, '\0')},
      {"Zg", std::nullopt},        // missing padding
      {"Zg=", std::nullopt},       // short padding
      {"Zg===", std::nullopt},     // superfluous padding
      {"Zm9v====", std::nullopt},  // a whole group of padding
      {"Zh==", std::nullopt},      // non-zero trailing bits
      {"YR==", std::nullopt},
      {"Zm9=", std::nullopt},
      {"YQ=A", std::nullopt},      // padding inside the text
      {"Z=g=", std::nullopt},
      {"Zm9v\n", std::nullopt},    // trailing newline
      {"Zm 9v", std::nullopt},     // blank
      {" Zm9v", std::nullopt},
      {"-_-_", std::nullopt},      // URL-safe alphabet
      {std::string_view("Zm9v\0AAA", 8), std::nullopt},
      {"Zm9vYmFy!", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(base64_decode(c.text), c.want);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  // Lengths 1 to 300 cover every remainder mod 3, so every padding form. Since 37 is odd, i * 37 +
  // 11 runs through all 256 byte values within the first 256 steps.
  for (int i = 0; i < 300; ++i) {
    bytes.push_back(static_cast<char>(i * 37 + 11));
    auto back = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(back.has_value()) << i;
    ASSERT_EQ(*back, bytes) << i;
  }
}

}  // namespace
}  // namespace pelmora::ws::secure
