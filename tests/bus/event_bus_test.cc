#include "bus/event_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bus/async_test_util.h"
#include "logging/log.h"

namespace pelmora::bus {
namespace {

using namespace std::chrono_literals;
using testing_util::AsyncRunner;
using Outcome = EventBus::EmitOutcome;

class EventBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NO_COLOR", "1", 1);  // plain lines to match, also outside CTest
    logging::init("warn");
  }

  Outcome emit(EventBus& bus, json::Json msg) {
    Outcome out = Outcome::kQueued;
    AsyncRunner runner;
    runner.spawn([&]() -> boost::asio::awaitable<void> { out = co_await bus.emit_panel_message_outcome(msg); });
    runner.run(2);
    return out;
  }

  static json::Json delta(int n) { return json::Json{{"type", "handset_delta_message"}, {"handset_id", "h1"}, {"n", n}}; }
};

TEST_F(EventBusTest, PanelReceiverIsHandedOutOnce) {
  EventBus bus;
  auto rx = bus.take_panel_receiver();
  ASSERT_TRUE(rx);
  EXPECT_FALSE(bus.take_panel_receiver());
  rx.reset();
  EXPECT_FALSE(bus.take_panel_receiver());
}

TEST_F(EventBusTest, QueuedMessagesArriveInOrder) {
  EventBus bus;
  auto rx = bus.take_panel_receiver();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(emit(bus, delta(i)), Outcome::kQueued);
  for (int i = 0; i < 3; ++i) {
    auto m = rx->try_receive();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m->document())["n"], i);
  }
}

// The 1025th message waits for room, then is dropped with the warning; the
// 1024 queued ones stay.
TEST_F(EventBusTest, FullQueueTimesOutAndKeepsWhatIsQueued) {
  EventBus bus(150ms);
  auto rx = bus.take_panel_receiver();
  for (size_t i = 0; i < EventBus::kPanelCapacity; ++i)
    ASSERT_EQ(bus.panel_tx.try_send(delta(static_cast<int>(i))), SendStatus::kSent);

  ::testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  Outcome out = emit(bus, delta(9999));
  auto waited = std::chrono::steady_clock::now() - start;
  std::string log = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, Outcome::kTimedOut);
  EXPECT_GE(waited, 150ms);
  EXPECT_NE(log.find("WARN panel send timed out; consumer stalled, message discarded msg_type=handset_delta_message"),
            std::string::npos)
      << log;
  EXPECT_EQ(rx->size(), EventBus::kPanelCapacity);
  EXPECT_EQ((*rx->try_receive()->document())["n"], 0);
}

// The production wait is 5 s, and the warning says so.
TEST_F(EventBusTest, DefaultWaitIsFiveSeconds) {
  EventBus bus;
  EXPECT_EQ(bus.panel_send_timeout(), 5s);
  auto rx = bus.take_panel_receiver();
  for (size_t i = 0; i < EventBus::kPanelCapacity; ++i) ASSERT_EQ(bus.panel_tx.try_send(delta(0)), SendStatus::kSent);
  ::testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  Outcome out = emit(bus, json::Json{{"type", "page_navigation"}});
  auto waited = std::chrono::steady_clock::now() - start;
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, Outcome::kTimedOut);
  EXPECT_GE(waited, 5s);
  EXPECT_NE(log.find("msg_type=page_navigation timeout_secs=5"), std::string::npos) << log;
}

TEST_F(EventBusTest, DroppedReceiverDiscardsAtOnce) {
  struct Case {
    json::Json msg;
    std::string msg_type;
  };
  const Case cases[] = {
      {json::Json{{"type", "handset_delta_message"}}, "handset_delta_message"},
      {json::Json{{"handset_id", "h"}}, "<unknown>"},
      {json::Json{{"type", 7}}, "<unknown>"},
      {json::Json::array({"type"}), "<unknown>"},
  };
  EventBus bus(30s);
  bus.take_panel_receiver().reset();
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    Outcome out = emit(bus, c.msg);
    auto waited = std::chrono::steady_clock::now() - start;
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, Outcome::kConsumerDropped);
    EXPECT_LT(waited, 10s);
    EXPECT_NE(log.find("WARN panel consumer dropped; panel message discarded msg_type=" + c.msg_type + "\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(EventBusTest, TimedOutMessageOfUnknownTypeIsLoggedAsUnknown) {
  EventBus bus(20ms);
  auto rx = bus.take_panel_receiver();
  for (size_t i = 0; i < EventBus::kPanelCapacity; ++i) ASSERT_EQ(bus.panel_tx.try_send(delta(0)), SendStatus::kSent);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(emit(bus, json::Json{{"type", nullptr}}), Outcome::kTimedOut);
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("msg_type=<unknown> timeout_secs=0"), std::string::npos) << log;
}

TEST_F(EventBusTest, UiEventsReachSubscribersOnceWrittenAndLagIsReported) {
  EventBus bus;
  EXPECT_FALSE(bus.publish_ui_event(json::Json{{"UI", {{"early", {{"event", "tap"}}}}}}));
  auto sub = bus.ui_event_tx.subscribe();
  ASSERT_TRUE(bus.publish_ui_event(json::Json{{"UI", {{"h", {{"event", "tap"}}}}}, {"Client", "127.0.0.1"}}));
  auto r = sub.try_receive();
  ASSERT_TRUE(r.is_item());
  EXPECT_EQ(r.item->text(), R"({"Client":"127.0.0.1","UI":{"h":{"event":"tap"}}})");
  EXPECT_EQ(sub.try_receive().kind, BroadcastResult<UiEvent>::Kind::kEmpty);

  for (int i = 0; i < int(EventBus::kUiEventCapacity) + 3; ++i) bus.publish_ui_event(json::Json{{"i", i}});
  auto lag = sub.try_receive();
  ASSERT_EQ(lag.kind, BroadcastResult<UiEvent>::Kind::kLagged);
  EXPECT_EQ(lag.lagged, 3u);
  auto next = sub.try_receive();
  ASSERT_TRUE(next.is_item());
  EXPECT_EQ(next.item->doc()["i"], 3);
}

}  // namespace
}  // namespace pelmora::bus
