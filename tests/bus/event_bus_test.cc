/*
 * Tests EventBus's bounded panel queue and its UI event broadcast. Each panel message goes through
 * emit_panel_message, run to completion on the fixture's io_context while stdout is captured. A
 * test can then check both what sits in the queue from take_panel_receiver and which warning was
 * logged. A full queue makes the emit wait up to the bus's send timeout and then drop the new
 * message; a dropped receiver makes it drop at once. Both warnings name the message type, or
 * "<unknown>" when no string type is found. UI events go to broadcast subscribers, with a lag
 * report once a subscriber falls behind.
 */
#include "bus/event_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "logging/log.h"

namespace pelmora::bus {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class EventBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NO_COLOR", "1", 1);  // plain lines to match, also outside CTest
    // Logging is set up at warn level, the level of every line these tests match.
    logging::init("warn");
  }

  // Emits on the test's io_context and runs it until the emit is done;
  // returns what was logged meanwhile.
  std::string emit(EventBus& bus, json::Json msg) {
    ::testing::internal::CaptureStdout();
    asio::co_spawn(ioc_, bus.emit_panel_message(std::move(msg)), asio::detached);
    // run returns once the context is out of work and leaves it stopped; without restart, a second
    // emit in the same test would not run.
    ioc_.restart();
    ioc_.run();
    return ::testing::internal::GetCapturedStdout();
  }

  // Fills the panel queue to its capacity.
  static void fill(EventBus& bus) {
    // Calls try_send on panel_tx directly, so filling neither waits nor logs; entry i carries n =
    // i, from 0 to capacity-1.
    for (size_t i = 0; i < EventBus::kPanelCapacity; ++i)
      ASSERT_TRUE(bus.panel_tx->try_send(boost::system::error_code(), delta(static_cast<int>(i))));
  }

  // Takes everything queued; the "n" of each.
  static std::vector<int> drain(PanelReceiver& rx) {
    // Empties the receiver without waiting, in queue order.
    std::vector<int> out;
    while (auto m = rx.try_receive()) out.push_back((*m->document())["n"].get<int>());
    return out;
  }

  // Tags each delta with n so drain can check which messages are queued and in what order.
  static json::Json delta(int n) { return json::Json{{"type", "handset_delta_message"}, {"handset_id", "h1"}, {"n", n}}; }

  asio::io_context ioc_;
};

TEST_F(EventBusTest, PanelReceiverIsHandedOutOnce) {
  EventBus bus(ioc_.get_executor());
  auto rx = bus.take_panel_receiver();
  ASSERT_TRUE(rx);
  EXPECT_FALSE(bus.take_panel_receiver());
  rx.reset();
  EXPECT_FALSE(bus.take_panel_receiver());
}

TEST_F(EventBusTest, QueuedMessagesArriveInOrder) {
  EventBus bus(ioc_.get_executor());
  auto rx = bus.take_panel_receiver();
  // An empty log means none of the three sends waited long enough to time out, and none was
  // dropped.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(emit(bus, delta(i)), "");
  EXPECT_EQ(drain(*rx), (std::vector<int>{0, 1, 2}));
}

// The 1025th message waits for room, then is dropped with the warning; the
// 1024 queued ones stay.
TEST_F(EventBusTest, FullQueueTimesOutAndKeepsWhatIsQueued) {
  // A 150 ms timeout keeps the test short while still measurable.
  EventBus bus(ioc_.get_executor(), 150ms);
  auto rx = bus.take_panel_receiver();
  fill(bus);

  auto start = std::chrono::steady_clock::now();
  // Nothing reads rx, so this emit blocks for the whole timeout and then discards message 9999.
  std::string log = emit(bus, delta(9999));
  auto waited = std::chrono::steady_clock::now() - start;

  EXPECT_GE(waited, 150ms);
  EXPECT_NE(log.find("WARN panel send timed out; consumer stalled, message discarded msg_type=handset_delta_message"),
            std::string::npos)
      << log;
  std::vector<int> queued = drain(*rx);
  ASSERT_EQ(queued.size(), EventBus::kPanelCapacity);
  // The queue still holds 0 to capacity-1 unchanged, so the timed-out message neither joined it
  // nor displaced an entry.
  EXPECT_EQ(queued.front(), 0);
  EXPECT_EQ(queued.back(), static_cast<int>(EventBus::kPanelCapacity) - 1);
}

// A message that waits for room goes in once the dispatcher takes one.
TEST_F(EventBusTest, WaitingMessageGoesInWhenRoomIsMade) {
  // With a 30 s timeout, the send can only finish quickly if the receive below frees a slot.
  EventBus bus(ioc_.get_executor(), 30s);
  auto rx = bus.take_panel_receiver();
  fill(bus);
  // Spawned before emit, this receive runs when emit drives ioc_ and removes item 0, making room
  // for the waiting message.
  asio::co_spawn(
      ioc_, [&]() -> asio::awaitable<void> { co_await rx->receive(); }, asio::detached);
  EXPECT_EQ(emit(bus, delta(9999)), "");
  std::vector<int> queued = drain(*rx);
  ASSERT_EQ(queued.size(), EventBus::kPanelCapacity);
  // The queue is full again: items 1 to capacity-1, plus 9999 at the end.
  EXPECT_EQ(queued.back(), 9999);
}

// The production wait is 5 s, and the warning says so.
TEST_F(EventBusTest, DefaultWaitIsFiveSeconds) {
  // With the default timeout, this test takes at least five seconds by design.
  EXPECT_EQ(EventBus::kPanelSendTimeout, 5s);
  EventBus bus(ioc_.get_executor());
  auto rx = bus.take_panel_receiver();
  fill(bus);
  auto start = std::chrono::steady_clock::now();
  std::string log = emit(bus, json::Json{{"type", "page_navigation"}});
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 5s);
  EXPECT_NE(log.find("msg_type=page_navigation timeout_secs=5"), std::string::npos) << log;
}

TEST_F(EventBusTest, DroppedReceiverDiscardsAtOnce) {
  struct Case {
    event::PanelMessage msg;
    std::string msg_type;
  };
  // A raw JSON delta and a PanelDelta both log handset_delta_message. A document with no type,
  // with a non-string type, or that is not an object logs "<unknown>".
  const Case cases[] = {
      {json::Json{{"type", "handset_delta_message"}}, "handset_delta_message"},
      {event::PanelDelta{"h", {}}, "handset_delta_message"},
      {json::Json{{"handset_id", "h"}}, "<unknown>"},
      {json::Json{{"type", 7}}, "<unknown>"},
      {json::Json::array({"type"}), "<unknown>"},
  };
  EventBus bus(ioc_.get_executor(), 30s);
  // The receiver is taken and dropped at once, so every emit below finds the consumer gone.
  bus.take_panel_receiver().reset();
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStdout();
    asio::co_spawn(ioc_, bus.emit_panel_message(c.msg), asio::detached);
    ioc_.restart();
    ioc_.run();
    std::string log = ::testing::internal::GetCapturedStdout();
    auto waited = std::chrono::steady_clock::now() - start;
    // Under 10 s, far below the 30 s timeout, shows the drop did not wait for room.
    EXPECT_LT(waited, 10s);
    // The trailing newline checks that nothing follows the type, so this warning carries no
    // timeout_secs.
    EXPECT_NE(log.find("WARN panel consumer dropped; panel message discarded msg_type=" + c.msg_type + "\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(EventBusTest, TimedOutMessageOfUnknownTypeIsLoggedAsUnknown) {
  EventBus bus(ioc_.get_executor(), 20ms);
  auto rx = bus.take_panel_receiver();
  fill(bus);
  // A null "type" is not a string, so the timed-out message is logged as <unknown>.
  std::string log = emit(bus, json::Json{{"type", nullptr}});
  EXPECT_NE(log.find("msg_type=<unknown> timeout_secs=0"), std::string::npos) << log;
}

// A receive with a deadline ends empty at the deadline, and never loses a
// message that came first.
TEST_F(EventBusTest, ReceiveUntilEndsAtTheDeadlineWithoutLosingAMessage) {
  EventBus bus(ioc_.get_executor());
  auto rx = bus.take_panel_receiver();
  // got starts as a non-empty sentinel, so EXPECT_FALSE below proves the receive itself set it to
  // nullopt.
  std::optional<event::PanelMessage> got = event::PanelMessage(json::Json("unset"));
  asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<void> { got = co_await rx->receive_until(std::chrono::steady_clock::now() + 20ms); },
      asio::detached);
  // Nothing is sent, so the receive ends at its 20 ms deadline with nullopt and leaves the
  // receiver open.
  ioc_.run();
  EXPECT_FALSE(got);
  EXPECT_TRUE(rx->is_open());

  // Sent while the receive waits, with the deadline already past by the
  // time the handlers run.
  asio::co_spawn(
      ioc_, [&]() -> asio::awaitable<void> { got = co_await rx->receive_until(std::chrono::steady_clock::now()); },
      asio::detached);
  ioc_.restart();
  // poll_one runs the new coroutine until it suspends in receive_until, so the send below lands
  // while the receive is waiting.
  ioc_.poll_one();
  // By the time the handlers run, the deadline has passed. Either outcome is allowed, but message
  // 7 must be either in got or still queued.
  ASSERT_TRUE(bus.panel_tx->try_send(boost::system::error_code(), delta(7)));
  ioc_.run();
  if (got) {
    EXPECT_EQ((*got->document())["n"], 7);
  } else {
    EXPECT_EQ(drain(*rx), std::vector<int>{7});
  }
}

TEST_F(EventBusTest, UiEventsReachSubscribersOnceWrittenAndLagIsReported) {
  EventBus bus(ioc_.get_executor());
  // Publishing with no subscriber reports false.
  EXPECT_FALSE(bus.publish_ui_event(json::Json{{"UI", {{"early", {{"event", "tap"}}}}}}));
  auto sub = bus.ui_event_tx.subscribe(ioc_.get_executor());
  ASSERT_TRUE(bus.publish_ui_event(json::Json{{"UI", {{"h", {{"event", "tap"}}}}}, {"Client", "127.0.0.1"}}));
  auto r = sub.try_receive();
  ASSERT_TRUE(r && r->item);
  // The stored text puts Client before UI, though the document was built with UI first.
  EXPECT_EQ(r->item->text(), R"({"Client":"127.0.0.1","UI":{"h":{"event":"tap"}}})");
  EXPECT_FALSE(sub.try_receive());

  // Capacity+3 events overflow by 3, so events 0 to 2 are lost: one lag report of 3 comes first,
  // then event 3.
  for (int i = 0; i < int(EventBus::kUiEventCapacity) + 3; ++i) bus.publish_ui_event(json::Json{{"i", i}});
  auto lag = sub.try_receive();
  ASSERT_TRUE(lag);
  ASSERT_FALSE(lag->item);
  EXPECT_EQ(lag->lagged, 3u);
  auto next = sub.try_receive();
  ASSERT_TRUE(next && next->item);
  EXPECT_EQ(next->item->doc()["i"], 3);
}

}  // namespace
}  // namespace pelmora::bus
