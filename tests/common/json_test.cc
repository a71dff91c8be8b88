/*
 * Exercises the JSON layer over the library's Json type: parse errors, the depth limit and the
 * duplicate-key option, the appending writers, strict_equal, and ObjectReader. ObjectReader reads
 * typed fields from an object and then reports any key never read. Trees and text are checked
 * against what the library's own parse and dump give.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora::json {
namespace {

// Each bad input must fail with a message starting with the given prefix, and no message may quote
// the secret value from the second case.
TEST(JsonParseTest, RejectsBadInputWithoutEchoingIt) {
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  std::string deep(200, '[');
  deep += std::string(200, ']');
  // Columns count bytes from 1. In "{\"x\": 1}\0" the NUL is the ninth byte, so the error is
  // reported at column 9.
  Case cases[] = {
      {"{\"a\": 1, \"a\": 2}", "duplicate key `a`"},
      {"{\"secret\": \"hunter2\",}", "syntax error at line 1 column"},
      {"{\"x\": 1} trailing", "syntax error at line 1"},
      {"{\"x\": 1e400}", "number out of range"},
      {"\xff", "invalid UTF-8"},
      {deep, "nesting deeper than 128 levels"},
      {"{\"a\":\n  tru}", "syntax error at line 2"},
      {"", "unexpected end of input"},
      // A NUL is no end of input, wherever it stands.
      {std::string("{\"x\": 1}\0", 9), "syntax error at line 1 column 9"},
      {std::string("[1]\0\n", 5), "syntax error at line 1 column 4"},
      {std::string("\0{}", 3), "syntax error at line 1 column 1"},
      {std::string("\"a\0b\"", 5), "syntax error at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.error_prefix)) << r.error().message();
    EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos);
  }
}

TEST(JsonParseTest, DepthLimitIsInclusiveAndDuplicatesAllowedWhenAsked) {
  // Exactly 128 levels parse, so the limit is inclusive. 100000 levels must still come back as an
  // error result.
  std::string ok128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok128).ok());
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(parse(deep).ok());
  // With duplicate rejection off, a repeated key keeps its last value, here 2.
  auto r = parse("{\"a\": 1, \"a\": 2}", {.reject_duplicate_keys = false});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["a"], 2);
  // Duplicate detection is per object: the same key in siblings is fine.
  EXPECT_TRUE(parse("[{\"a\":1},{\"a\":2},{\"b\":{\"a\":3},\"a\":4}]").ok());
}

// The tree our parser builds is the one the library builds from the same text.
TEST(JsonParseTest, BuildsTheLibrarysTree) {
  // The texts cover each scalar kind, including the largest unsigned 64-bit integer and negative
  // zero. They also include nested arrays and objects that reuse a key in separate objects.
  const char* texts[] = {
      "null", "true", "-7", "18446744073709551615", "1.5e3", R"("a\u00e9\n")", "[]", "{}", "[[],{},[[1]]]",
      R"({"b":[1,{"c":[true,null,{"d":"x"}]}],"a":{"z":{},"y":[]},"e":-0.0})",
      R"([{"a":1},{"a":2,"b":[{"a":3},{"a":[4,5,{"a":6}]}]},7])",
  };
  for (const char* text : texts) {
    // Both duplicate-key modes must build the same tree, compared through the text each dump
    // gives.
    for (bool reject : {true, false}) {
      auto r = parse(text, {.reject_duplicate_keys = reject});
      ASSERT_TRUE(r.ok()) << text;
      EXPECT_EQ(dump(*r), dump(Json::parse(text))) << text;
    }
  }
}

// Text written piece by piece is the text dump gives, byte for byte.
TEST(JsonWriteTest, WritesWhatDumpGives) {
  std::vector<std::string> texts = {"", "plain text", "caf\xc3\xa9", "bad \xff byte", "tab\there", "q\"b\\s/",
                                    std::string("nul\0in", 6)};
  // Every byte value from 0 through 255 is followed by x, so each control byte, quote, backslash
  // and high byte must be escaped exactly as dump escapes it.
  for (int c = 0; c < 256; ++c) texts.push_back(std::string(1, static_cast<char>(c)) + "x");
  for (const std::string& t : texts) {
    std::string out = "[";
    write_string(out, t);
    EXPECT_EQ(out, "[" + dump(Json(t))) << dump(Json(t));
  }
  std::string out = "prefix ";
  const Json doc = Json::parse(R"({"b":[1,2.5,null],"a":"\u00e9"})");
  write(out, doc);
  EXPECT_EQ(out, "prefix " + dump(doc));
  for (const char* text : {"0", "-7", "18446744073709551615", "-9223372036854775808", "1.0", "-0.0", "1e300", "true",
                           "false", "null", "\"s\"", "[]", "{}"}) {
    const Json v = Json::parse(text);
    std::string scalar;
    write(scalar, v);
    EXPECT_EQ(scalar, v.dump()) << text;
  }
}

TEST(JsonStrictEqualTest, TellsIntegersFromFloats) {
  struct Case {
    Json a, b;
    bool equal;
  };
  // Equal numbers differ when one is an integer and the other a float. Signed 1 and unsigned 1
  // match, but -1 and its unsigned wraparound do not. The comparison recurses into arrays and
  // objects.
  Case cases[] = {
      {Json(1), Json(1.0), false},
      {Json(1), Json(1u), true},
      {Json(-1), Json(static_cast<uint64_t>(-1)), false},
      {Json::parse("[1, {\"x\": 2}]"), Json::parse("[1, {\"x\": 2.0}]"), false},
      {Json::parse("{\"x\": [true, null]}"), Json::parse("{\"x\": [true, null]}"), true},
      {Json("a"), Json("b"), false},
      {Json(nullptr), Json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(strict_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
}

TEST(ObjectReaderTest, ChecksKindsRangesAndUnknownKeys) {
  // Each failing read breaks a different rule. 70000 is above the 65535 bound, -1 is negative, 5.5
  // is not whole, 1 is not a string and "x" is not a boolean.
  auto v = Json::parse(R"({"port": 70000, "neg": -1, "frac": 5.5, "s": 1, "n": null, "ok": 7, "b": "x"})");
  auto rd = ObjectReader::open(v, "struct Test");
  ASSERT_TRUE(rd.ok());
  EXPECT_FALSE(rd->unsigned_int("port", 65535).ok());
  EXPECT_FALSE(rd->unsigned_int("neg", UINT64_MAX).ok());
  EXPECT_FALSE(rd->unsigned_int("frac", UINT64_MAX).ok());
  EXPECT_FALSE(rd->string("s").ok());
  EXPECT_FALSE(rd->boolean("b").ok());
  // By default a null field reads as success holding an empty optional, while Null::kReject makes
  // it an error.
  auto n = rd->string("n");
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(n->has_value());
  EXPECT_FALSE(rd->string("n", ObjectReader::Null::kReject).ok());
  auto ok = rd->unsigned_int("ok", 10);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->value(), 7u);
  // finish succeeds because every one of the seven keys was asked for, including those whose reads
  // failed.
  EXPECT_TRUE(rd->finish().ok());

  // Keys match case-sensitively: reading host leaves Host unread, so finish names it as unknown.
  auto v2 = Json::parse(R"({"host": "a", "Host": "b"})");
  auto rd2 = ObjectReader::open(v2, "struct Test");
  ASSERT_TRUE(rd2->string("host").ok());
  auto st = rd2->finish();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("unknown field `Host`")) << st.error().message();
  EXPECT_FALSE(ObjectReader::open(Json::array(), "struct Test").ok());
}

}  // namespace
}  // namespace pelmora::json
