/*
 * Tests UiEventBroadcast, a bounded fan-out channel: send hands one shared item to every current
 * receiver and returns false when there is none, while each receiver reads, through try_receive or
 * the awaitable receive, only items sent after it subscribed. A receiver that falls more than the
 * capacity behind first gets a single report with a lagged count and no item, then the oldest item
 * still held. Dropping a receiver lowers receiver_count.
 */
#include "core/ui_event_broadcast.h"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace pelmora::core {
namespace {

namespace asio = boost::asio;

// The text carries the number, so number() can read back the order in which items were sent.
UiEventPtr item(int v) { return std::make_shared<const UiEvent>(UiEvent{"H", "Home", std::to_string(v)}); }
int number(const UiEventReceived& r) { return std::stoi(r.item->text); }

TEST(UiEventBroadcastTest, SubscribersSeeOnlyWhatWasSentAfterThey) {
  asio::io_context ioc;
  UiEventBroadcast tx(8);
  // With no receiver the item is not kept, so neither later subscriber sees item 0.
  EXPECT_FALSE(tx.send(item(0)));  // nobody listens: lost
  auto early = tx.subscribe(ioc.get_executor());
  ASSERT_TRUE(tx.send(item(1)));
  auto late = tx.subscribe(ioc.get_executor());
  ASSERT_TRUE(tx.send(item(2)));
  EXPECT_EQ(tx.receiver_count(), 2u);

  auto a = early.try_receive();
  ASSERT_TRUE(a && a->item);
  EXPECT_EQ(number(*a), 1);
  auto b = early.try_receive();
  auto c = late.try_receive();
  ASSERT_TRUE(b && b->item && c && c->item);
  EXPECT_EQ(number(*c), 2);
  // Both receivers hold the same pointer: an item is stored once, not copied per subscriber.
  EXPECT_EQ(b->item.get(), c->item.get());  // stored once for both
  EXPECT_FALSE(early.try_receive());
  EXPECT_FALSE(late.try_receive());

  { auto gone = std::move(late); }
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(UiEventBroadcastTest, LaggingSubscriberGetsOneReportThenTheOldestHeld) {
  struct Case {
    size_t capacity;
    int sent;
    uint64_t lost;
  };
  asio::io_context ioc;
  // Traced for {4, 11, 7}: items 0 to 6 are overwritten, so the first read reports lagged 7, then
  // items 7, 8, 9 and 10 follow, four in all, which is the capacity.
  for (Case c : {Case{4, 4, 0}, Case{4, 5, 1}, Case{4, 11, 7}, Case{4096, 4096 + 10, 10}}) {
    UiEventBroadcast tx(c.capacity);
    auto rx = tx.subscribe(ioc.get_executor());
    for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.send(item(i)));
    auto first = rx.try_receive();
    ASSERT_TRUE(first);
    int expect_next = 0;
    if (c.lost > 0) {
      ASSERT_FALSE(first->item) << c.sent;
      EXPECT_EQ(first->lagged, c.lost);
      first = rx.try_receive();
      expect_next = static_cast<int>(c.lost);
    }
    ASSERT_TRUE(first && first->item);
    EXPECT_EQ(number(*first), expect_next);
    int count = 1;
    for (auto r = rx.try_receive(); r; r = rx.try_receive()) {
      ASSERT_TRUE(r->item);  // only one lag report
      EXPECT_EQ(number(*r), expect_next + count);
      ++count;
    }
    // After a lag a receiver reads exactly the capacity; without one it reads everything sent.
    EXPECT_EQ(count, static_cast<int>(c.capacity < size_t(c.sent) ? c.capacity : c.sent));
  }
}

// Waiting subscribers all wake for every item, in order, whether it was sent
// while they waited or before they looked.
TEST(UiEventBroadcastTest, WaitingSubscribersGetEveryItemInOrder) {
  constexpr int kSubscribers = 8;
  constexpr int kItems = 2000;
  asio::io_context ioc;
  // Capacity equals the item count, so no subscriber can lag even if it is never scheduled until
  // every item is sent.
  UiEventBroadcast tx(kItems);
  std::vector<int> received(kSubscribers, 0);
  for (int s = 0; s < kSubscribers; ++s) {
    asio::co_spawn(
        ioc,
        [&, s, rx = tx.subscribe(ioc.get_executor())]() mutable -> asio::awaitable<void> {
          while (received[s] < kItems) {
            UiEventReceived r = co_await rx.receive();
            // A lag report or an item out of order ends the coroutine early, leaving the count
            // below kItems so the check after run() fails.
            if (!r.item || number(r) != received[s]) co_return;
            ++received[s];
          }
        },
        asio::detached);
  }
  // Bursts of several items between the subscribers' turns.
  std::function<void(int)> send_from = [&](int i) {
    // Seven items per turn, then a repost, so the subscriber coroutines run between bursts and see
    // items both as they arrive and already queued.
    for (int end = std::min(i + 7, kItems); i < end; ++i) tx.send(item(i));
    if (i < kItems) asio::post(ioc, [&, i] { send_from(i); });
  };
  asio::post(ioc, [&] { send_from(0); });
  ioc.run();
  for (int s = 0; s < kSubscribers; ++s) EXPECT_EQ(received[s], kItems) << s;
}

}  // namespace
}  // namespace pelmora::core
