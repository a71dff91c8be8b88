/*
 * Checks the MQTT connector's pure helpers without a broker or any I/O: topic parsing and
 * building, publish-topic validation, packet sizing, client options, reconnect backoff, config
 * mapping and inbound payload decoding. Most tests are tables whose cases run independently in a
 * loop, with the failing topic or payload streamed into the message. Decoding cases all use the
 * prefix "p". They compare either the compact dump of the decoded value or the exact error
 * message.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "connectors/mqtt/connector.h"
#include "connectors/mqtt/inbound.h"
#include "connectors/mqtt/options.h"
#include "connectors/mqtt/topics.h"

namespace pelmora::connectors::mqtt {
namespace {

using json::Json;

// The name is what lies between "<prefix>/ui/" and the next "/cmd", so it can be empty. There is
// no value when the "/ui/<name>/cmd" shape is missing, as on the general topic or an "/event"
// topic.
TEST(MqttTopics, ExtractName) {
  struct Case {
    std::string topic, prefix;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"pelmora/ui/Home/cmd", "pelmora", "Home"},
      {"pelmora/ui//cmd", "pelmora", ""},
      {"pelmora/cmd", "pelmora", std::nullopt},
      {"pelmora/ui/Home/event", "pelmora", std::nullopt},
      {"pelmora/ui/Home", "pelmora", std::nullopt},
      // Characters after "/cmd", and a marker not at the start, still count.
      {"pelmora/ui/Home/cmdx", "pelmora", "Home"},
      {"x/pelmora/ui/Home/cmd/more", "pelmora", "Home"},
      // A prefix holding "/ui/" is matched whole.
      {"a/ui/b/ui/H/cmd", "a/ui/b", "H"},
      {"a/ui/b/cmd", "a/ui/b", std::nullopt},
      {"site/one/ui/H/cmd", "site/one", "H"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_ui_name_from_topic(c.topic, c.prefix), c.name) << c.topic << " / " << c.prefix;
  }
  // The event topic keeps the slash in a name such as "a/b", so the name spans two topic levels.
  // The subscription filter uses the single-level wildcard "+" to match every handset name.
  EXPECT_EQ(general_command_topic("site/one"), "site/one/cmd");
  EXPECT_EQ(handset_command_filter("site/one"), "site/one/ui/+/cmd");
  EXPECT_EQ(event_topic("p", "a/b"), "p/ui/a/b/event");
}

// Slashes inside the name are allowed, as the "a/b" case shows.
TEST(MqttTopics, PublishTopicCheck) {
  EXPECT_TRUE(check_publish_topic("p/ui/Home/event").ok());
  EXPECT_TRUE(check_publish_topic("p/ui/a/b/event").ok());
  // The NUL string is built with an explicit length of 15 so its embedded zero byte is kept. The
  // 0xff byte makes the topic invalid UTF-8. Wildcards and the empty topic are also rejected.
  for (std::string bad : {std::string("p/ui/a+b/event"), std::string("p/ui/#/event"), std::string(),
                          std::string("p/ui/a\0b/event", 15), std::string("p/\xff/event")}) {
    EXPECT_FALSE(check_publish_topic(bad).ok()) << bad;
  }
}

// With a 3-byte topic and a 10-byte payload, the remaining length is 2 + 3 + 10 = 15, so the total
// is 17. Passing true adds two bytes before the payload, giving 19.
TEST(MqttTopics, PacketSize) {
  // 1 header byte, 1 length byte, 2 + topic, payload.
  EXPECT_EQ(publish_packet_size(3, 10, false), 1u + 1 + 2 + 3 + 10);
  EXPECT_EQ(publish_packet_size(3, 10, true), 1u + 1 + 2 + 3 + 2 + 10);
  // Remaining length 128 takes two bytes.
  EXPECT_EQ(publish_packet_size(0, 126, false), 1u + 2 + 128);
}

TEST(MqttOptions, KeepAliveAndCredentials) {
  // The keep-alive is clamped to the range 5 to 65535. Zero and one both give the floor, while
  // 70000 and the largest 64-bit value saturate at the 16-bit maximum.
  EXPECT_EQ(client_keep_alive(0), client_keep_alive(1));
  EXPECT_EQ(client_keep_alive(1), 5);  // the client library's floor
  EXPECT_EQ(client_keep_alive(30), 30);
  EXPECT_EQ(client_keep_alive(70000), 65535);
  EXPECT_EQ(client_keep_alive(UINT64_MAX), 65535);

  MqttConnector c;
  c.client_id = "id";
  c.username = "u";
  auto o = mqtt_options(c);
  EXPECT_EQ(o.username, "u");
  EXPECT_EQ(o.password, "");  // a user name alone logs in with an empty password
  c.username.reset();
  c.password = "secret";
  o = mqtt_options(c);
  EXPECT_FALSE(o.username);
  EXPECT_FALSE(o.password);  // a password alone sends no credentials

  // The in-flight window is 100 by default and shrinks to 20 when QoS 2 is chosen.
  EXPECT_EQ(o.max_inflight, 100);
  c.qos = QoS::kExactlyOnce;
  EXPECT_EQ(mqtt_options(c).max_inflight, 20);
}

TEST(MqttConnectorSettings, BackoffAndQos) {
  std::vector<long> pauses;
  // Each pause doubles from 500 ms: doubling 16000 would give 32000, so the value is capped at
  // 30000 and then stays there.
  auto b = MqttConnector::kFirstBackoff;
  for (int i = 0; i < 9; ++i) {
    pauses.push_back(b.count());
    b = next_backoff(b);
  }
  EXPECT_EQ(pauses, (std::vector<long>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  EXPECT_EQ(qos_from_level(0), QoS::kAtMostOnce);
  EXPECT_EQ(qos_from_level(1), QoS::kAtLeastOnce);
  EXPECT_EQ(qos_from_level(2), QoS::kExactlyOnce);

  config::MqttConnectorConfig cfg;
  cfg.id = "m";
  cfg.host = "broker";
  cfg.port = 1884;
  cfg.prefix = "p";
  cfg.client_id = "cid";
  cfg.qos = 2;
  cfg.retain = true;
  cfg.keep_alive_sec = 7;
  cfg.clean_session = false;
  // A null second argument is enough for from_config to copy every field. The numeric qos level 2
  // becomes kExactlyOnce.
  auto c = MqttConnector::from_config(cfg, nullptr);
  EXPECT_EQ(c.host, "broker");
  EXPECT_EQ(c.port, 1884);
  EXPECT_EQ(c.prefix, "p");
  EXPECT_EQ(c.client_id, "cid");
  EXPECT_EQ(c.qos, QoS::kExactlyOnce);
  EXPECT_TRUE(c.retain);
  EXPECT_EQ(c.keep_alive_sec, 7u);
  EXPECT_FALSE(c.clean_session);
}

// On a per-handset topic the payload must be an object. Its "UI" is kept only when it is text;
// otherwise the topic's name is filled in. On the general topic any JSON value passes unchanged.
// Trailing bytes, an empty payload and 200 levels of nesting are all parse errors.
TEST(MqttDecode, Table) {
  struct Case {
    std::string topic, payload;
    std::optional<std::string> command;  // compact text, or none for an error
    std::string error = "";
  };
  const Case cases[] = {
      // Per-handset topic: a text "UI" of the payload wins.
      {"p/ui/Home/cmd", R"({"UI":"Other","x":1})", R"({"UI":"Other","x":1})"},
      {"p/ui/Home/cmd", R"({"x":1})", R"({"UI":"Home","x":1})"},
      {"p/ui/Home/cmd", R"({"UI":42})", R"({"UI":"Home"})"},
      {"p/ui//cmd", R"({})", R"({"UI":""})"},
      {"p/ui/Home/cmd", R"([1,2])", std::nullopt, "mqtt inbound command must be a json object"},
      {"p/ui/Home/cmd", R"("text")", std::nullopt, "mqtt inbound command must be a json object"},
      // The general topic takes any JSON value as it is.
      {"p/cmd", R"([1,2])", "[1,2]"},
      {"p/cmd", "  7 ", "7"},
      {"p/cmd", "not json", std::nullopt, "parse inbound mqtt payload for topic p/cmd"},
      {"p/cmd", R"({"a":1} x)", std::nullopt, "parse inbound mqtt payload for topic p/cmd"},
      {"p/cmd", "", std::nullopt, "parse inbound mqtt payload for topic p/cmd"},
      // Bytes after the document, a NUL too, make it no JSON.
      {"p/cmd", std::string("{\"a\":1}\0", 8), std::nullopt, "parse inbound mqtt payload for topic p/cmd"},
      {"p/ui/Home/cmd", std::string("{\"x\":1}\0\0", 9), std::nullopt,
       "parse inbound mqtt payload for topic p/ui/Home/cmd"},
      {"p/cmd", std::string(200, '[') + std::string(200, ']'), std::nullopt,
       "parse inbound mqtt payload for topic p/cmd"},
      // Free-form payloads keep the last of repeated keys.
      {"p/cmd", R"({"UI":"a","UI":"b"})", R"({"UI":"b"})"},
  };
  for (const auto& c : cases) {
    auto r = decode_inbound_command(c.topic, c.payload, "p");
    if (c.command) {
      // Inside the loop, a failing ASSERT ends the whole test at the first bad case.
      ASSERT_TRUE(r.ok()) << c.payload << ": " << r.error().render();
      EXPECT_EQ(json::dump(r.value()), *c.command);
    } else {
      ASSERT_FALSE(r.ok()) << c.payload;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace pelmora::connectors::mqtt
