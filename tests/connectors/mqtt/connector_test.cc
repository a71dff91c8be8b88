/*
 * End-to-end tests of MqttConnector against a real mosquitto broker, or against no broker or a
 * listener that never answers. Each test runs a ConnectorHarness, which drives the connector on
 * its own io_context thread over the command model's core, and often a TestClient watching the
 * connector's topics. Inbound commands are published by the client and checked as panel messages
 * from next_panel. Outbound UI events come from h.tap or h.leave and are checked as messages the
 * client receives. Captured stdout lets the tests check the connector's errors, retries and
 * backoff pauses.
 */
#include "connectors/mqtt/connector.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "broker_fixture.h"
#include "logging/log.h"

namespace pelmora::connectors::mqtt::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

class MqttConnectorTest : public ::testing::Test {
 protected:
  // Debug output for the connector's target is what the tests search for in captured stdout:
  // subscriptions, starts, rejections and backoff lines.
  static void SetUpTestSuite() { logging::init("pelmora_server::connectors::mqtt=debug,warn"); }

  // Taps on a "probe" handset until the client has seen its document: the
  // connector is then connected and subscribed to its command topics (those
  // requests were sent before any publish).
  static bool publish_until_seen(ConnectorHarness& h, TestClient& client, std::chrono::milliseconds limit = 10s) {
    // Only probes seen after this call count, so a probe document left over from an earlier wait
    // cannot end this one.
    size_t before = client.probes();
    return wait_until(
        [&] {
          // Checking before tapping again avoids one more probe tap when the last one arrived
          // between polls; taps made before the connector is subscribed may never reach the
          // client, so it keeps tapping every 50 ms until the limit.
          if (client.probes() > before) return true;
          h.tap("probe", 0);
          std::this_thread::sleep_for(50ms);
          return client.probes() > before;
        },
        limit);
  }
};

TEST_F(MqttConnectorTest, CommandsOnBothTopicsReachThePanels) {
  MosquittoBroker broker;
  broker.start();
  ConnectorHarness h;
  TestClient client(broker.port(), {"c1/ui/+/event"});
  auto c1 = h.connector(broker.port(), "c1");
  c1.host = "localhost";  // a name, resolved off the loop
  h.start(c1);
  ASSERT_TRUE(publish_until_seen(h, client));

  // Per-handset topic, by handset name; the object form.
  client.publish("c1/ui/Home/cmd", R"({"object": {"Lamp": {"event": "text", "value": "on"}}})");
  // Handset name "Home" resolves to id H1, and the object form yields one panel message holding
  // both deltas checked below.
  auto m = h.next_panel();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["type"], "handset_delta_message");
  EXPECT_EQ((*m)["handset_id"], "H1");
  ASSERT_EQ((*m)["deltas"].size(), 2u);
  EXPECT_EQ((*m)["deltas"][0]["view_id"], "l1");
  EXPECT_EQ((*m)["deltas"][1]["new_value"], "on");

  // General topic: navigation, then one delta, in that order.
  client.publish("c1/cmd", R"({"UI": "H2", "actions": [{"name": "Lamp", "event": "text", "value": 5},
                                                      {"name": "Start", "event": "navigation"}]})");
  // The actions array lists the Lamp delta first and navigation second, yet the navigation message
  // must come out first.
  m = h.next_panel();
  ASSERT_TRUE(m);
  EXPECT_EQ(json::dump(*m),
            R"({"handset_id":"H2","navigation_action":{"nav_type":"specific_page","page_id":"q1","type":"navigation"},)"
            R"("type":"handset_navigation_message"})");
  m = h.next_panel();
  ASSERT_TRUE(m);
  EXPECT_EQ(json::dump(*m),
            R"({"deltas":[{"handset_id":"H2","new_value":5,"page_id":"q1","property_name":"text","state_key":"",)"
            R"("view_id":"k1"}],"handset_id":"H2","type":"handset_delta_message"})");

  // A burst comes out in order: each is applied before the next packet is read.
  constexpr int kCount = 50;
  // All 50 are published without waiting, so only in-order handling makes next_panel return values
  // 0 through 49.
  for (int i = 0; i < kCount; ++i) {
    client.publish("c1/cmd", R"({"UI": "Home", "object": {"Lamp": {"event": "text", "value": )" +
                                 std::to_string(i) + "}}}");
  }
  for (int i = 0; i < kCount; ++i) {
    m = h.next_panel();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ((*m)["deltas"][0]["new_value"], i);
  }
  // The supervised task is still alive, so no command here ended the connector.
  EXPECT_TRUE(h.running());
}

TEST_F(MqttConnectorTest, BadPayloadsAreLoggedAndSkipped) {
  MosquittoBroker broker;
  broker.start();
  ConnectorHarness h;
  TestClient client(broker.port(), {"c2/ui/+/event"});
  h.start(h.connector(broker.port(), "c2"));
  ASSERT_TRUE(publish_until_seen(h, client));

  ::testing::internal::CaptureStdout();
  client.publish("c2/cmd", "not json");
  client.publish("c2/ui/Home/cmd", "[1, 2, 3]");
  // 200000 bytes, far over the 10240-byte limit checked below, and deeply nested as well.
  client.publish("c2/cmd", std::string(100000, '[') + std::string(100000, ']'));  // deep and oversize
  // 2000 bytes is under the size limit, so only the 1000 levels of nesting are tested here.
  client.publish("c2/cmd", std::string(1000, '[') + std::string(1000, ']'));      // deep only
  // These two bytes are not valid UTF-8.
  client.publish("c2/cmd", "\xff\xfe");
  client.publish("c2/cmd", R"({"UI": "Home", "object": {"Lamp": {"event": "text", "value": "after"}}})");
  auto m = h.next_panel();
  // Packets are handled in order, so once the good command reached a panel, every earlier
  // rejection has already been logged.
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(m) << log;
  EXPECT_EQ((*m)["deltas"][0]["new_value"], "after");
  EXPECT_NE(log.find("mqtt inbound command rejected topic=c2/cmd error=parse inbound mqtt payload for topic c2/cmd"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("error=mqtt inbound command must be a json object"), std::string::npos) << log;
  EXPECT_NE(log.find("exceeds the limit of 10240 bytes"), std::string::npos) << log;
  // No bad payload may end the broker connection.
  EXPECT_EQ(log.find("mqtt eventloop error"), std::string::npos) << log;
  EXPECT_TRUE(h.panel_empty());  // nothing else reached the panels
}

TEST_F(MqttConnectorTest, UiEventsArePublishedUnchangedToTheHandsetTopic) {
  MosquittoBroker broker;
  broker.start();
  ConnectorHarness h;
  TestClient client(broker.port(), {"c3/#"});
  auto c = h.connector(broker.port(), "c3");
  // With the client subscribed at its default QoS 2, exactly-once publishing makes every delivery
  // arrive at QoS 2.
  c.qos = QoS::kExactlyOnce;
  h.start(c);
  ASSERT_TRUE(publish_until_seen(h, client));

  // Each document as the controllers get it and its topic (empty: not published).
  struct Case {
    std::function<Json()> make;
    std::string topic;
  };
  const std::vector<Case> cases = {
      {[&] { return h.tap("Home", 1); }, "c3/ui/Home/event"},
      {[&] { return h.tap("H2", 1); }, "c3/ui/H1/event"},  // an id is published under its handset's name
      {[&] { return h.tap("a/b", 1); }, "c3/ui/a/b/event"},  // a handset the project does not name
      {[&] { return h.tap("a+b", 1); }, ""},
      {[&] { return h.tap("a#", 1); }, ""},
      {[&] { return h.tap(std::string("nul\0x", 5), 1); }, ""},
      {[&] { return h.tap("Home", std::string(20000, 'x'), "big"); }, ""},
      {[&] { return h.leave("H1", "10.0.0.8"); }, "c3/ui/Home/event"},
  };
  // Built in publish order, because the client must receive the documents in that order.
  std::vector<Received> expected;
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    const Json doc = c.make();
    // The published payload must be the same dump of the document the controllers got, byte for
    // byte.
    if (!c.topic.empty()) expected.push_back({c.topic, json::dump(doc), 2, false});
  }
  bool all = wait_until([&] { return client.count() >= expected.size(); }, 5s);
  // Extra time for any unexpected publish to arrive, so the size check below can catch it.
  std::this_thread::sleep_for(200ms);
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(all) << log;
  auto got = client.received();
  ASSERT_EQ(got.size(), expected.size()) << log;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].topic, expected[i].topic);
    EXPECT_EQ(got[i].payload, expected[i].payload);
    EXPECT_EQ(got[i].qos, 2);
  }
  size_t failures = 0;
  for (size_t at = 0; (at = log.find("mqtt publish ui.event failed", at)) != std::string::npos; ++at) ++failures;
  // The four cases with an empty topic: the two wildcard names, the embedded NUL and the
  // 20000-character value.
  EXPECT_EQ(failures, 4u) << log;
  EXPECT_NE(log.find("error=cannot publish to topic c3/ui/a+b/event: topic contains a wildcard character"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("topic contains a NUL character"), std::string::npos) << log;
}

TEST_F(MqttConnectorTest, RetainedEventsReachLaterSubscribers) {
  MosquittoBroker broker;
  broker.start();
  ConnectorHarness h;
  TestClient first(broker.port(), {"c4/ui/+/event"});
  auto c = h.connector(broker.port(), "c4");
  // Retain is on so the broker stores the last event for each topic, and QoS 0 shows this works
  // without acknowledgement.
  c.retain = true;
  c.qos = QoS::kAtMostOnce;
  h.start(c);
  ASSERT_TRUE(publish_until_seen(h, first));
  const Json last = h.tap("Home", 99);
  // Wait until the last event has gone through the broker, so it is the retained one when the
  // second client subscribes.
  ASSERT_TRUE(wait_until(
      [&] {
        auto r = first.received();
        return !r.empty() && r.back().payload == json::dump(last);
      },
      5s));

  TestClient later(broker.port(), {"c4/ui/+/event"});
  ASSERT_TRUE(wait_until([&] { return later.count() >= 1; }, 5s));
  auto got = later.received();
  EXPECT_EQ(got[0].topic, "c4/ui/Home/event");
  EXPECT_EQ(got[0].payload, json::dump(last));
  // The flag is set because the broker delivers its stored retained message to the new
  // subscription.
  EXPECT_TRUE(got[0].retain);
}

TEST_F(MqttConnectorTest, ManyEventsArriveInOrderAtEveryQos) {
  // A fresh broker and harness for each QoS level, torn down at the end of each iteration.
  for (QoS qos : {QoS::kAtMostOnce, QoS::kAtLeastOnce, QoS::kExactlyOnce}) {
    MosquittoBroker broker;
    broker.start();
    ConnectorHarness h;
    TestClient client(broker.port(), {"c6/ui/+/event"});
    auto c = h.connector(broker.port(), "c6");
    c.qos = qos;
    h.start(c);
    ASSERT_TRUE(publish_until_seen(h, client));
    // More than the request queue and the in-flight window hold at once.
    constexpr int kCount = 400;
    for (int i = 0; i < kCount; ++i) h.tap("Home", i);
    ASSERT_TRUE(wait_until([&] { return client.count() >= kCount; }, 20s))
        << "qos " << static_cast<int>(qos) << ": " << client.count();
    auto got = client.received();
    // The tap values 0 to 399 must arrive in order inside the UI.Home.value field.
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(Json::parse(got[i].payload)["UI"]["Home"]["value"], i) << "qos " << static_cast<int>(qos);
    }
  }
}

TEST_F(MqttConnectorTest, RefusedConnectionIsRetried) {
  // The connector sends no credentials, so a broker without anonymous access refuses each CONNECT.
  MosquittoBroker broker(/*allow_anonymous=*/false);
  broker.start();
  ConnectorHarness h;
  ::testing::internal::CaptureStdout();
  h.start(h.connector(broker.port(), "c8"));
  // Failures come at about 0 s with a 500 ms pause and about 0.5 s with a 1000 ms pause, so by 800
  // ms the "backoff_ms=1000" line checked below has been logged.
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(h.running());
  h.stop();
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("mqtt eventloop error error=mqtt connection refused: Connection Refused: not authorised."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("backoff_ms=1000"), std::string::npos) << log;
}

TEST_F(MqttConnectorTest, SilentBrokerIsDetectedByKeepAlive) {
  MosquittoBroker broker;
  broker.start();
  ConnectorHarness h;
  TestClient client(broker.port(), {"c9/ui/+/event"});
  auto c = h.connector(broker.port(), "c9");
  // The 12 s pause below is based on this 5 s interval.
  c.keep_alive_sec = 1;  // the shortest the client library takes: 5 s
  ::testing::internal::CaptureStdout();
  h.start(c);
  ASSERT_TRUE(publish_until_seen(h, client));
  // SIGSTOP keeps the TCP connection open, so only the missing ping response can end it.
  broker.pause();
  // No answer to the ping: the connection ends after about two intervals.
  std::this_thread::sleep_for(12s);
  broker.resume();
  // Succeeds only if the connector reconnected and subscribed again after the resume.
  bool back = publish_until_seen(h, client, 10s);
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("mqtt eventloop error error=mqtt connection closed: keep-alive timed out"),
            std::string::npos)
      << log;
  // The keep-alive loss is this connector's first failure, so its pause is the initial 500 ms.
  EXPECT_NE(log.find("backoff_ms=500"), std::string::npos) << log;
  EXPECT_TRUE(back) << log;
}

TEST_F(MqttConnectorTest, AbortDuringThePauseEndsTheTask) {
  ConnectorHarness h;
  // Nothing listens on the free port, so every attempt fails and the connector spends its time in
  // the growing pauses.
  h.start(h.connector(free_port(), "c7"));
  std::this_thread::sleep_for(700ms);  // inside the 1000 ms pause after the second failure
  EXPECT_TRUE(h.running());
  auto before = std::chrono::steady_clock::now();
  h.stop();
  // Abort must end the pause at once instead of waiting for the pause to end on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
  EXPECT_FALSE(h.running());
}

TEST_F(MqttConnectorTest, EndsCleanlyWhenAbortedOrItsContextIsDestroyed) {
  enum class Phase { kConnecting, kConnected };
  enum class End { kAbort, kDestroy };
  struct Case {
    Phase phase;
    End end;
  };
  const Case cases[] = {{Phase::kConnecting, End::kAbort},
                        {Phase::kConnecting, End::kDestroy},
                        {Phase::kConnected, End::kAbort},
                        {Phase::kConnected, End::kDestroy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "phase " << static_cast<int>(c.phase) << " end " << static_cast<int>(c.end));
    MosquittoBroker broker;
    // Takes the connection and never answers it.
    boost::asio::io_context silent_ctx;
    boost::asio::ip::tcp::acceptor silent(silent_ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // A non-blocking accept returns an error while no connection is pending, so wait_until can
    // poll it.
    silent.non_blocking(true);
    std::optional<boost::asio::ip::tcp::socket> taken;
    std::optional<TestClient> client;
    ConnectorHarness h;
    if (c.phase == Phase::kConnecting) {
      h.start(h.connector(silent.local_endpoint().port(), "c11"));
      ASSERT_TRUE(wait_until(
          [&] {
            boost::system::error_code ec;
            // Keeping the accepted socket keeps the connection open and silent for the rest of the
            // case.
            taken.emplace(silent.accept(ec));
            return !ec;
          },
          10s));
    } else {
      broker.start();
      client.emplace(broker.port(), std::vector<std::string>{"c11/ui/+/event"});
      h.start(h.connector(broker.port(), "c11"));
      ASSERT_TRUE(publish_until_seen(h, *client));
    }
    // A weak reference to watch the core's lifetime without extending it.
    std::weak_ptr<core::Core> core = h.core;
    if (c.end == End::kAbort) {
      h.stop();
      EXPECT_FALSE(h.running());
      // Only the harness's own member may still own the core once the aborted task has ended.
      EXPECT_EQ(h.core.use_count(), 1) << "a frame still holds the core";
    } else {
      // Every reference the frames held goes with them.
      h.destroy_context();
      // destroy_context dropped the harness's reference first, so expiry shows the suspended
      // frames released theirs when the context was destroyed.
      EXPECT_TRUE(core.expired());
    }
  }
}

TEST_F(MqttConnectorTest, ReconnectsWithGrowingPausesAndSurvivesABrokerRestart) {
  MosquittoBroker broker;  // not started yet: the broker is down at start
  ConnectorHarness h;
  ::testing::internal::CaptureStdout();
  // Nothing listens on the port yet, so the first attempts fail.
  h.start(h.connector(broker.port(), "c5"));
  // Failures at about 0, 0.5 and 1.5 s.
  std::this_thread::sleep_for(2200ms);
  broker.start();
  TestClient client(broker.port(), {"c5/ui/+/event"});
  // The result is checked later, after stdout is released, so the log can be printed with a
  // failure.
  bool up = publish_until_seen(h, client, 10s);

  // A restart of the broker ends the connection; the connector comes back.
  broker.stop();
  std::this_thread::sleep_for(300ms);
  broker.start();
  TestClient again(broker.port(), {"c5/ui/+/event"});
  bool back = publish_until_seen(h, again, 20s);
  // The command shows that the new connection is subscribed to the command topics again.
  if (back) again.publish("c5/cmd", R"({"UI": "Home", "object": {"Lamp": {"event": "text", "value": "back"}}})");
  auto m = back ? h.next_panel() : std::nullopt;
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(up) << log;
  ASSERT_TRUE(back) << log;
  ASSERT_TRUE(m) << log;
  EXPECT_EQ((*m)["deltas"][0]["new_value"], "back");
  EXPECT_TRUE(h.running());

  // Every attempt logs its subscriptions and its start first.
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t at = 0; (at = log.find(s, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // Each failure starts one more attempt, so the successful attempt makes subscriptions and starts
  // equal to failures plus one.
  size_t failures = count("mqtt loop error, will reconnect");
  EXPECT_GE(failures, 3u) << log;
  // One general command topic and one per-handset topic with a single-level wildcard.
  EXPECT_EQ(count("mqtt subscribed to cmd topics topic_cmd=c5/cmd topic_cmd_ui=c5/ui/+/cmd"), failures + 1) << log;
  EXPECT_EQ(count("mqtt connector started host=127.0.0.1 port=" + std::to_string(broker.port()) + " prefix=c5"),
            failures + 1)
      << log;
  EXPECT_GE(count("mqtt eventloop error"), failures) << log;
  // The pause doubles and is not reset by the connection that worked.
  size_t p500 = log.find("backoff_ms=500");
  size_t p1000 = log.find("backoff_ms=1000");
  size_t p2000 = log.find("backoff_ms=2000");
  ASSERT_NE(p500, std::string::npos) << log;
  ASSERT_NE(p1000, std::string::npos) << log;
  ASSERT_NE(p2000, std::string::npos) << log;
  EXPECT_LT(p500, p1000);
  EXPECT_LT(p1000, p2000);
  // A second 500 ms pause would mean the working connection reset the backoff.
  EXPECT_EQ(count("backoff_ms=500"), 1u) << log;
}

}  // namespace
}  // namespace pelmora::connectors::mqtt::testing
