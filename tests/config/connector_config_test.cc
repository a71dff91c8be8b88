/*
 * Checks how connector entries from the JSON config become typed connector settings. The entry
 * helper parses text into a ConnectorEntry. connector_from_entry turns one entry into a variant
 * holding either TcpConnectorConfig or MqttConnectorConfig. The list functions skip disabled
 * entries and keep input order. Failures are checked through the error chain: the first message
 * names the connector and later messages give the cause. The last test reads the list from a file
 * named by PELMORA_CONFIG_FILE, using the environment and working-directory fixtures so that each
 * run starts clean.
 */
#include "config/connector_config.h"

#include <gtest/gtest.h>

#include "config/load.h"
#include "config/test_env.h"

namespace pelmora::config {
namespace {

// Only entry-level parsing happens here, and options are not checked yet, which is why entries
// with an unknown type or a non-object options value still come back from this helper. A failed
// expectation means the test input itself is mistyped, not that the code under test misbehaved.
ConnectorEntry entry(const char* json_text) {
  auto v = json::parse(json_text);
  EXPECT_TRUE(v.ok()) << json_text;
  auto e = connector_entry_from_json(v.value());
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().render());
  return e.value();
}

// Empty options give the defaults. The second block sets every field, and the third shows that a
// null host or port counts as absent.
TEST(ConnectorFromEntry, TcpDefaultsAndValues) {
  auto c = connector_from_entry(entry(R"({"id": "t", "type": "tcp", "options": {}})"));
  ASSERT_TRUE(c.ok()) << c.error().render();
  auto& t = std::get<TcpConnectorConfig>(c.value());
  EXPECT_EQ(t.id, "t");
  EXPECT_EQ(t.host, "0.0.0.0");
  EXPECT_EQ(t.port, 5580);
  EXPECT_EQ(t.session_ttl_sec, 120u);
  EXPECT_EQ(t.max_sessions, 4096u);

  // 4294967296 is 2^32, which is accepted for sessionTtlSec. The Errors table rejects the same
  // number for maxSessions, so the two fields have different widths.
  c = connector_from_entry(entry(R"({"id": "t", "type": "tcp", "options": {"host": "127.0.0.1", "port": 0,
                                                                            "sessionTtlSec": 4294967296, "maxSessions": 1}})"));
  ASSERT_TRUE(c.ok()) << c.error().render();
  auto& t2 = std::get<TcpConnectorConfig>(c.value());
  EXPECT_EQ(t2.host, "127.0.0.1");
  EXPECT_EQ(t2.port, 0);
  EXPECT_EQ(t2.session_ttl_sec, 4294967296u);
  EXPECT_EQ(t2.max_sessions, 1u);

  c = connector_from_entry(entry(R"({"id": "t", "type": "tcp", "options": {"host": null, "port": null}})"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(std::get<TcpConnectorConfig>(c.value()).port, 5580);
}

// Options without a clientId get a generated one on every call: "pelmora-" followed by a lowercase
// version 4 UUID, so two identical entries end up with different ids.
TEST(ConnectorFromEntry, MqttDefaultsAndFreshClientIds) {
  auto a = connector_from_entry(entry(R"({"id": "m", "type": "mqtt", "options": {}})"));
  auto b = connector_from_entry(entry(R"({"id": "m", "type": "mqtt", "options": {}})"));
  ASSERT_TRUE(a.ok() && b.ok());
  auto& m = std::get<MqttConnectorConfig>(a.value());
  EXPECT_EQ(m.host, "127.0.0.1");
  EXPECT_EQ(m.port, 1883);
  EXPECT_EQ(m.prefix, "pelmora");
  EXPECT_EQ(m.qos, 1);
  EXPECT_FALSE(m.retain);
  EXPECT_EQ(m.keep_alive_sec, 30u);
  EXPECT_TRUE(m.clean_session);
  EXPECT_FALSE(m.username);
  EXPECT_FALSE(m.password);
  // 44 characters is the 8 of "pelmora-" plus the 36 of a hyphenated UUID.
  ASSERT_EQ(m.client_id.size(), 44u);
  EXPECT_EQ(m.client_id.rfind("pelmora-", 0), 0u);
  std::string uuid = m.client_id.substr(8);
  EXPECT_EQ(uuid[14], '4');  // version 4
  // Position 19 of the UUID text holds the variant digit, which for the standard variant is one of
  // 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  for (char ch : uuid) EXPECT_TRUE(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << uuid;
  EXPECT_NE(m.client_id, std::get<MqttConnectorConfig>(b.value()).client_id);

  // Values that are given are kept even when empty or zero: clientId "" is not replaced by a
  // generated id, prefix "" stays empty, and keepAliveSec 0 stays 0. Giving a username does not
  // create a password.
  auto given = connector_from_entry(entry(
      R"({"id": "m", "type": "mqtt", "options": {"clientId": "", "prefix": "", "username": "u", "keepAliveSec": 0,
          "retain": true, "cleanSession": false, "host": "broker", "port": 1}})"));
  ASSERT_TRUE(given.ok());
  auto& g = std::get<MqttConnectorConfig>(given.value());
  EXPECT_EQ(g.client_id, "");
  EXPECT_EQ(g.prefix, "");
  EXPECT_EQ(g.username, std::optional<std::string>("u"));
  EXPECT_FALSE(g.password);
  EXPECT_EQ(g.keep_alive_sec, 0u);
  EXPECT_TRUE(g.retain);
  EXPECT_FALSE(g.clean_session);
}

// Values 3 through 255 are accepted and stored as 2. Values of 256 and above, negative numbers and
// floats such as 1.0 reject the whole options object. Null falls back to the default of 1.
TEST(ConnectorFromEntry, Qos) {
  struct Case {
    const char* qos;
    int want;  // -1: invalid options
  };
  const Case cases[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"3", 2}, {"255", 2}, {"256", -1}, {"300", -1}, {"-1", -1},
                        {"1.0", -1}, {"null", 1}};
  for (const auto& c : cases) {
    // The value is spliced in as a raw JSON token, so "null" and "1.0" reach the parser as null
    // and a float, not as strings.
    std::string text = std::string(R"({"id": "m", "type": "mqtt", "options": {"qos": )") + c.qos + "}}";
    auto r = connector_from_entry(entry(text.c_str()));
    if (c.want < 0) {
      ASSERT_FALSE(r.ok()) << c.qos;
      EXPECT_EQ(r.error().message(), "invalid mqtt connector options for `m`");
    } else {
      ASSERT_TRUE(r.ok()) << c.qos;
      EXPECT_EQ(std::get<MqttConnectorConfig>(r.value()).qos, c.want) << c.qos;
    }
  }
}

// Each case lists the leading messages of the error chain, and each one only has to be a prefix of
// the matching entry; the chain may carry more entries after them. The type match is
// case-sensitive, so "TCP" is rejected. Missing options count as null and are rejected.
// maxSessions 0 passes parsing but fails its own range check. sessionTtlSec values from 2^63 up to
// 2^64-1 parse but are refused as too large, while -5 already fails parsing.
TEST(ConnectorFromEntry, Errors) {
  struct Case {
    const char* entry;
    std::vector<std::string> chain_start;
  };
  const Case cases[] = {
      {R"({"id": "a", "type": "TCP", "options": {}})", {"unsupported connector type `TCP` for connector `a`"}},
      {R"({"id": "a", "type": "serial"})", {"unsupported connector type `serial` for connector `a`"}},
      {R"({"id": "a", "type": "tcp"})", {"invalid tcp connector options for `a`", "invalid type: null, expected tcp connector options"}},
      {R"({"id": "a", "type": "tcp", "options": null})", {"invalid tcp connector options for `a`"}},
      {R"({"id": "a", "type": "tcp", "options": "x"})", {"invalid tcp connector options for `a`"}},
      {R"({"id": "a", "type": "tcp", "options": {"ttl": 5}})", {"invalid tcp connector options for `a`", "unknown field `ttl`"}},
      {R"({"id": "a", "type": "tcp", "options": {"port": 65536}})", {"invalid tcp connector options for `a`"}},
      {R"({"id": "a", "type": "tcp", "options": {"sessionTtlSec": -5}})", {"invalid tcp connector options for `a`"}},
      {R"({"id": "a", "type": "tcp", "options": {"maxSessions": 0}})", {"tcp connector `a` maxSessions `0` must be at least 1"}},
      {R"({"id": "a", "type": "tcp", "options": {"maxSessions": 4294967296}})", {"invalid tcp connector options for `a`"}},
      {R"({"id": "a", "type": "mqtt", "options": true})", {"invalid mqtt connector options for `a`"}},
      {R"({"id": "a", "type": "mqtt"})", {"invalid mqtt connector options for `a`"}},
      {R"({"id": "a", "type": "mqtt", "options": {"user": "x"}})", {"invalid mqtt connector options for `a`", "unknown field `user`"}},
      {R"({"id": "a", "type": "tcp", "options": {"sessionTtlSec": 9223372036854775808}})",
       {"tcp connector `a` sessionTtlSec `9223372036854775808` is too large for this platform"}},
      {R"({"id": "a", "type": "tcp", "options": {"sessionTtlSec": 18446744073709551615}})",
       {"tcp connector `a` sessionTtlSec `18446744073709551615` is too large for this platform"}},
  };
  for (const auto& c : cases) {
    auto r = connector_from_entry(entry(c.entry));
    ASSERT_FALSE(r.ok()) << c.entry;
    const auto& chain = r.error().chain();
    // The chain must be at least as long as the listed prefixes, so that indexing into it below
    // stays in range.
    ASSERT_GE(chain.size(), c.chain_start.size()) << r.error().render();
    for (size_t i = 0; i < c.chain_start.size(); ++i)
      EXPECT_EQ(chain[i].rfind(c.chain_start[i], 0), 0u) << c.entry << " gave " << r.error().render();
  }
}

// Disabled entries are dropped before their type is checked, so "serial" with options 1 does not
// fail. Duplicate ids are allowed, and output follows input order.
TEST(ConnectorEntries, EnabledFilteringAndOrder) {
  std::vector<ConnectorEntry> list = {
      entry(R"({"id": "one", "type": "tcp", "options": {}})"),
      entry(R"({"id": "off", "type": "serial", "enabled": false, "options": 1})"),
      entry(R"({"id": "one", "type": "mqtt", "enabled": true, "options": {}})"),
  };
  EXPECT_TRUE(validate_connector_entries(list).ok());
  auto configs = try_load_connectors_from_config(list);
  ASSERT_TRUE(configs.ok());
  ASSERT_EQ(configs->size(), 2u);  // same id twice passes
  EXPECT_TRUE(std::holds_alternative<TcpConnectorConfig>((*configs)[0]));
  EXPECT_TRUE(std::holds_alternative<MqttConnectorConfig>((*configs)[1]));

  // Both added entries are enabled and invalid, but the expected chain holds exactly the udp
  // message, so checking stops at the first bad entry. try_load_connectors_from_config reports
  // that same error.
  list.push_back(entry(R"({"id": "bad", "type": "udp"})"));
  list.push_back(entry(R"({"id": "worse", "type": "tcp"})"));
  auto st = validate_connector_entries(list);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().chain(), std::vector<std::string>{"unsupported connector type `udp` for connector `bad`"});
  EXPECT_EQ(try_load_connectors_from_config(list).error().message(), st.error().message());
}

// Failures in parsing the document itself, such as an unknown key or a non-object root, are
// wrapped under "parse root config" with the cause as the second chain entry. A connector error
// comes back unwrapped, as a single message.
TEST(ValidateRootConfigValue, Documents) {
  auto ok = validate_root_config_value(json::Json::parse(R"({"port": 1, "connectors": [{"id": "a", "type": "tcp", "options": {}}]})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->port, std::optional<uint16_t>(1));

  auto unknown = validate_root_config_value(json::Json::parse(R"({"porty": 1})"));
  ASSERT_FALSE(unknown.ok());
  ASSERT_EQ(unknown.error().chain().size(), 2u);
  EXPECT_EQ(unknown.error().message(), "parse root config");

  auto not_object = validate_root_config_value(json::Json("text"));
  ASSERT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.error().message(), "parse root config");

  auto bad_entry = validate_root_config_value(json::Json::parse(R"({"connectors": [{"id": "a", "type": "x"}]})"));
  ASSERT_FALSE(bad_entry.ok());
  EXPECT_EQ(bad_entry.error().chain(), std::vector<std::string>{"unsupported connector type `x` for connector `a`"});
}

// With no PELMORA_ variables set and an empty working directory, no file is found and the result
// is an empty list, not an error.
TEST(LoadConnectorsFromConfig, ReadsTheFileAgain) {
  using namespace pelmora::testing;
  ScopedEnv env;
  env.clear_prefix("PELMORA_");
  TempDir dir;
  ScopedCwd cwd(dir.path());
  auto none = load_connectors_from_config();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  std::string p = (dir / "c.json").string();
  write_file(p, R"({"connectors": [{"id": "b", "type": "mqtt", "options": {}}, {"id": "a", "type": "tcp", "options": {"port": 1}}]})");
  env.set("PELMORA_CONFIG_FILE", p);
  auto two = load_connectors_from_config();
  ASSERT_TRUE(two.ok()) << two.error().render();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(std::get<MqttConnectorConfig>((*two)[0]).id, "b");
  EXPECT_EQ(std::get<TcpConnectorConfig>((*two)[1]).port, 1);

  // The same path is rewritten and loaded again, and the new content is what gets checked, so each
  // call reads the file afresh. Validation errors are wrapped as "validate config file <path>".
  write_file(p, R"({"connectors": [{"id": "a", "type": "tcp"}]})");
  auto bad = load_connectors_from_config();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "validate config file " + p);
}

}  // namespace
}  // namespace pelmora::config
