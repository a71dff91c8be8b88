/*
 * Checks AppConfig's defaults and the canned JSON answers it gives per request type. The default
 * token is checked only by its structure: three base64url parts, a header, a payload with two
 * required keys and a 32-byte signature. rebuild_brain_data regenerates the answers from the
 * current fields. brain_data_response picks an answer and gates the authorized one on the
 * passcode.
 */
#include "config/app.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace pelmora::config {
namespace {

// Decodes unpadded base64url by shifting six bits per character into acc and emitting a byte
// whenever eight or more are pending. Leftover bits are dropped. Any other character, '='
// included, returns "<invalid>", which then fails to parse as JSON.
std::string b64url_decode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) return "<invalid>";
    // For "QQ", both characters are 16, giving 12 pending bits. The top eight emit 0x41, and the
    // last four bits are dropped at the end.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

TEST(AppConfig, DefaultTokenIsACompactHs256TokenOf216Characters) {
  std::string token = AppConfig::kDefaultAuthorizedToken;
  // The token is 216 characters, and exactly two dots split it into header, payload and signature.
  ASSERT_EQ(token.size(), 216u);
  size_t d1 = token.find('.');
  size_t d2 = token.find('.', d1 + 1);
  ASSERT_NE(d2, std::string::npos);
  EXPECT_EQ(token.find('.', d2 + 1), std::string::npos);
  auto header = json::parse(b64url_decode(token.substr(0, d1)));
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header.value(), json::Json::parse(R"({"alg":"HS256","typ":"JWT"})"));
  auto payload = json::parse(b64url_decode(token.substr(d1 + 1, d2 - d1 - 1)));
  ASSERT_TRUE(payload.ok());
  EXPECT_TRUE(payload.value().contains("projectId"));
  EXPECT_TRUE(payload.value().contains("spaceId"));
  // A 32-byte signature takes 43 unpadded base64url characters.
  EXPECT_EQ(b64url_decode(token.substr(d2 + 1)).size(), 32u);  // an HMAC-SHA256 size

  AppConfig cfg = AppConfig::defaults();
  EXPECT_EQ(cfg.authorized_token, token);
  EXPECT_EQ(cfg.embedded_mqtt_broker_password, "tessaloni4@pwq8x3");
}

TEST(AppConfig, DefaultBrainAnswersAreTheFourCannedTexts) {
  AppConfig cfg = AppConfig::defaults();
  ASSERT_EQ(cfg.brain_data.size(), 4u);
  EXPECT_EQ(json::dump(cfg.brain_data.at("get_brain_stat_message")),
            R"({"brain_id":"c4e7a1b8-2d93-16f0-b8e2-7a91d04c3f65","brain_provisioned":true,"type":"brain_status_message"})");
  EXPECT_EQ(json::dump(cfg.brain_data.at("get_express_mode_flag_msg")),
            R"({"express_mode_enabled":true,"type":"express_mode_flag_msg"})");
  EXPECT_EQ(json::dump(cfg.brain_data.at("passcode_auth_msg")),
            R"({"reason":"failure","session_id":"7e3b9c21-4f07-12ad-93e6-5c8a0b7d2e14","type":"unauthorized_message"})");
  // The authorized answer carries the default token in its token field.
  EXPECT_EQ(json::dump(cfg.brain_data.at("passcode_auth_msg_true")),
            std::string(R"({"brain_id":"c4e7a1b8-2d93-16f0-b8e2-7a91d04c3f65","session_id":"5a2d8e63-b19f-14c7-a05d-e3f96c41b728","token":")") +
                AppConfig::kDefaultAuthorizedToken + R"(","type":"authorized_message"})");
}

TEST(AppConfig, RebuildTakesTheCurrentBrainSettings) {
  AppConfig cfg = AppConfig::defaults();
  cfg.brain_id = "B";
  cfg.authorized_session_id = "S";
  cfg.authorized_token = "T";
  // Regenerates every answer from the fields, so the edits above appear in them.
  cfg.rebuild_brain_data();
  EXPECT_EQ(cfg.brain_data.at("get_brain_stat_message")["brain_id"], "B");
  // Under the default passcode setting, asking for passcode_auth_msg with no token gives the
  // authorized answer.
  auto ok = cfg.brain_data_response("passcode_auth_msg", std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::dump(*ok), R"({"brain_id":"B","session_id":"S","token":"T","type":"authorized_message"})");
}

TEST(AppConfig, PasscodeGatesTheAuthorizedAnswer) {
  struct Case {
    const char* name;
    std::optional<std::string> passcode;
    std::optional<std::string> supplied;
    bool authorized;
  };
  // A missing or empty passcode authorizes any request. Otherwise the token must match byte for
  // byte, so a prefix, an extension, a case change, an empty token or no token is refused.
  const Case cases[] = {
      {"no passcode", std::nullopt, std::nullopt, true},
      {"no passcode, any token", std::nullopt, "x", true},
      {"empty passcode", "", std::nullopt, true},
      {"empty passcode, other token", "", "zzz", true},
      {"equal", "1234", "1234", true},
      {"one byte differs", "1234", "1235", false},
      {"longer", "1234", "12345", false},
      {"prefix", "1234", "123", false},
      {"case differs", "abcd", "ABCD", false},
      {"no token", "1234", std::nullopt, false},
      {"empty token", "1234", "", false},
  };
  for (const auto& c : cases) {
    AppConfig cfg = AppConfig::defaults();
    cfg.passcode = c.passcode;
    auto answer = cfg.brain_data_response("passcode_auth_msg", c.supplied);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ((*answer)["type"], c.authorized ? "authorized_message" : "unauthorized_message") << c.name;
  }
}

TEST(AppConfig, OtherRequestTypes) {
  AppConfig cfg = AppConfig::defaults();
  cfg.passcode = "";
  // Reachable only through "passcode_auth_msg", whatever the request carries.
  EXPECT_FALSE(cfg.brain_data_response("passcode_auth_msg_true", std::string("")));
  EXPECT_FALSE(cfg.brain_data_response("passcode_auth_msg_true", std::nullopt));
  // Request types match case-sensitively, and a type with no stored answer gives nothing.
  EXPECT_FALSE(cfg.brain_data_response("GET_BRAIN_STAT_MESSAGE", std::nullopt));
  EXPECT_FALSE(cfg.brain_data_response("unknown", std::nullopt));
  auto stat = cfg.brain_data_response("get_brain_stat_message", std::nullopt);
  ASSERT_TRUE(stat);
  EXPECT_EQ((*stat)["type"], "brain_status_message");
}

}  // namespace
}  // namespace pelmora::config
