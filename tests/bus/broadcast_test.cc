/*
 * Tests BroadcastSender and its receivers. A subscriber sees only items sent after it subscribed.
 * A receiver that falls more than the capacity behind gets one lag report with the lost count,
 * then the oldest item still held. Receivers see kClosed once the last sender is gone and the
 * buffer is drained. Waiting receivers on several threads each get every item in order. Items are
 * shared pointers to const int, so a test can compare pointers to show that one stored copy serves
 * every subscriber.
 */
#include "bus/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "bus/async_test_util.h"

namespace pelmora::bus {
namespace {

using namespace std::chrono_literals;
using testing_util::AsyncRunner;
using Kind = BroadcastResult<int>::Kind;

// Wraps a value in the shared-pointer-to-const form the sender takes; comparing these pointers
// tells whether two receivers got the same stored object.
std::shared_ptr<const int> item(int v) { return std::make_shared<const int>(v); }

TEST(BroadcastTest, SubscribersSeeOnlyWhatWasSentAfterThey) {
  BroadcastSender<int> tx(8);
  EXPECT_FALSE(tx.send(item(0)));  // nobody listens: lost
  auto early = tx.subscribe();
  ASSERT_TRUE(tx.send(item(1)));
  auto late = tx.subscribe();
  ASSERT_TRUE(tx.send(item(2)));
  // late subscribed after item 1 was sent, so its first read is item 2, while early starts at item
  // 1.
  EXPECT_EQ(tx.receiver_count(), 2u);

  auto a = early.try_receive();
  ASSERT_TRUE(a.is_item());
  EXPECT_EQ(*a.item, 1);
  auto b = early.try_receive();
  auto c = late.try_receive();
  ASSERT_TRUE(b.is_item());
  ASSERT_TRUE(c.is_item());
  EXPECT_EQ(*c.item, 2);
  EXPECT_EQ(b.item.get(), c.item.get());  // stored once for both
  EXPECT_EQ(early.try_receive().kind, Kind::kEmpty);
  EXPECT_EQ(late.try_receive().kind, Kind::kEmpty);
}

TEST(BroadcastTest, LaggingSubscriberGetsOneReportThenTheOldestHeld) {
  struct Case {
    size_t capacity;
    int sent;
    uint64_t lost;
  };
  // Worked case: capacity 4 with 11 sent keeps items 7 to 10, so the report says 7 lost and the
  // next item is 7. Capacity 4 with exactly 4 sent loses nothing, and the 4096 case repeats the
  // check with a large buffer.
  for (Case c : {Case{4, 4, 0}, Case{4, 5, 1}, Case{4, 11, 7}, Case{4096, 4096 + 10, 10}}) {
    BroadcastSender<int> tx(c.capacity);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.send(item(i)));
    auto first = rx.try_receive();
    int expect_next = 0;
    if (c.lost > 0) {
      ASSERT_EQ(first.kind, Kind::kLagged) << c.sent;
      EXPECT_EQ(first.lagged, c.lost);
      first = rx.try_receive();
      // Items are numbered from 0 in send order, so the first kept item equals the lost count.
      expect_next = static_cast<int>(c.lost);
    }
    ASSERT_TRUE(first.is_item());
    EXPECT_EQ(*first.item, expect_next);
    int count = 1;
    for (auto r = rx.try_receive(); r.kind != Kind::kEmpty; r = rx.try_receive()) {
      ASSERT_TRUE(r.is_item());  // only one lag report
      EXPECT_EQ(*r.item, expect_next + count);
      ++count;
    }
    // Items read, counting the first, are min(capacity, sent): 4 when 11 are sent into capacity 4.
    EXPECT_EQ(count, static_cast<int>(c.capacity < size_t(c.sent) ? c.capacity : c.sent));
  }
}

TEST(BroadcastTest, EndsWhenTheLastSenderGoes) {
  auto tx = std::make_unique<BroadcastSender<int>>(4);
  auto rx = tx->subscribe();
  tx->send(item(1));
  // Dropping the only sender ends the stream, but item 1, already sent, is still delivered before
  // kClosed.
  tx.reset();
  EXPECT_TRUE(rx.try_receive().is_item());
  EXPECT_EQ(rx.try_receive().kind, Kind::kClosed);
}

// Waiting subscribers on several threads all wake for every item.
TEST(BroadcastTest, WaitingSubscribersOnManyThreads) {
  constexpr int kSubscribers = 8;
  constexpr int kItems = 2000;
  // Capacity equals kItems, so no subscriber can lag; a lag report would be a non-item and stop
  // that subscriber without counting it.
  BroadcastSender<int> tx(kItems);
  std::atomic<int> ok{0};
  AsyncRunner runner;
  for (int s = 0; s < kSubscribers; ++s) {
    // Each coroutine owns a receiver that subscribed before any send, so it must see 0 to kItems-1
    // in order; any other result returns early and leaves ok short.
    runner.spawn([&, rx = tx.subscribe()]() mutable -> boost::asio::awaitable<void> {
      int expect = 0;
      while (expect < kItems) {
        auto r = co_await rx.receive();
        if (!r.is_item() || *r.item != expect) co_return;
        ++expect;
      }
      ++ok;
    });
  }
  runner.spawn([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < kItems; ++i) {
      tx.send(item(i));
      // Pausing every 100 items lets receivers drain and suspend in receive, so the wake path is
      // exercised, not just buffered reads.
      if (i % 100 == 0) co_await testing_util::sleep_for(1ms);
    }
  });
  runner.run(4);
  EXPECT_EQ(ok.load(), kSubscribers);
}

}  // namespace
}  // namespace pelmora::bus
