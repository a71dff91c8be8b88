/*
 * Tests the bounded queue from make_queue. try_send reports kSent, kFull or kClosed, and end of
 * stream comes only after every sender is gone and every item is read. An optional Doorbell wakes
 * a receiver that armed it. send_for waits for room, times out without queuing, or ends when the
 * receiver goes. wait() raced against timers must lose nothing, and many producers on many threads
 * keep their own order. Coroutines run through AsyncRunner, and run(1) is used where the order on
 * one thread matters.
 */
#include "bus/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "bus/async_test_util.h"

namespace pelmora::bus {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing_util::AsyncRunner;
using testing_util::sleep_for;

TEST(QueueTest, NonWaitingSendReportsFullAndClosed) {
  // Capacity 2: the third send reports kFull until a receive makes room.
  auto [tx, rx] = make_queue<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::kSent);
  EXPECT_EQ(tx.try_send(2), SendStatus::kSent);
  EXPECT_EQ(tx.try_send(3), SendStatus::kFull);
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(tx.try_send(4), SendStatus::kSent);
  EXPECT_EQ(rx.try_receive(), 2);
  // FIFO order: 4 comes after 2, though it was sent after the first receive.
  EXPECT_EQ(rx.try_receive(), 4);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_FALSE(tx.is_closed());
  { Receiver<int> gone = std::move(rx); }
  // Destroying the only receiver closes the queue for senders; try_send then reports kClosed.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(5), SendStatus::kClosed);
}

TEST(QueueTest, EndOfStreamComesOnlyAfterEveryQueuedItem) {
  auto [tx, rx] = make_queue<std::string>(8);
  // Senders are copyable and share the queue, so end of stream needs every copy gone.
  Sender<std::string> copy = tx;
  ASSERT_EQ(tx.try_send("a"), SendStatus::kSent);
  ASSERT_EQ(copy.try_send("b"), SendStatus::kSent);
  { Sender<std::string> drop = std::move(tx); }
  EXPECT_FALSE(rx.is_ended());  // one sender is left
  { Sender<std::string> drop = std::move(copy); }
  EXPECT_FALSE(rx.is_ended());  // items are left

  std::vector<std::string> got;
  bool ended = false;
  AsyncRunner runner;
  runner.spawn([&, r = &rx]() -> boost::asio::awaitable<void> {
    while (auto item = co_await r->receive()) got.push_back(*item);
    ended = r->is_ended();
  });
  // receive yields nullopt only at end of stream, so the loop stops after "a" and "b".
  runner.run(1);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ended);
}

// A receiver that armed the queue's doorbell is woken once per arming: after
// the sender's handler for a non-waiting send and for the end of the
// stream, at once for a timed send (run from a coroutine).
TEST(QueueTest, DoorbellWakesAnArmedReceiverOncePerArming) {
  auto doorbell = std::make_shared<Doorbell>();
  auto [tx, rx] = make_queue<int>(4, doorbell);
  EXPECT_EQ(rx.doorbell(), doorbell);
  // Records each wake kind in order, for comparison with the expected list below.
  std::vector<Doorbell::Wake> wakes;
  doorbell->set_waker([&](Doorbell::Wake how) { wakes.push_back(how); });

  ASSERT_EQ(tx.try_send(1), SendStatus::kSent);  // not armed: nobody sleeps
  doorbell->arm();
  ASSERT_EQ(tx.try_send(2), SendStatus::kSent);
  ASSERT_EQ(tx.try_send(3), SendStatus::kSent);  // the arming is used up
  doorbell->arm();
  AsyncRunner runner;
  runner.spawn([&, t = &tx]() -> boost::asio::awaitable<void> { EXPECT_EQ(co_await t->send_for(4, 1s), SendStatus::kSent); });
  runner.run(1);
  doorbell->arm();
  { Sender<int> last = std::move(tx); }
  // Three armings give three wakes: kLater for try_send 2, kNow for send_for 4, and kLater for the
  // last sender going. Sends 1 and 3 find the doorbell unarmed.
  EXPECT_EQ(wakes, (std::vector<Doorbell::Wake>{Doorbell::Wake::kLater, Doorbell::Wake::kNow, Doorbell::Wake::kLater}));
  EXPECT_TRUE(rx.readable());
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(rx.try_receive(), i);
  EXPECT_TRUE(rx.readable());  // the end of the stream
  EXPECT_TRUE(rx.is_ended());
  // A queue made without a doorbell has none.
  auto [tx2, rx2] = make_queue<int>(1);
  EXPECT_EQ(rx2.doorbell(), nullptr);
}

TEST(QueueTest, TimedSendWaitsForRoomThenQueues) {
  // Capacity 1 is full after item 1, so send_for 2 must wait until the receiver reads at 50 ms.
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::kSent);
  SendStatus st = SendStatus::kFull;
  std::vector<int> got;
  AsyncRunner runner;
  runner.spawn([&, t = &tx]() -> boost::asio::awaitable<void> { st = co_await t->send_for(2, 10s); });
  runner.spawn([&, r = &rx]() -> boost::asio::awaitable<void> {
    co_await sleep_for(50ms);
    got.push_back(*r->try_receive());
    // This receive gets 2 once the waiting send has queued it.
    got.push_back(*co_await r->receive());
  });
  runner.run();
  EXPECT_EQ(st, SendStatus::kSent);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(QueueTest, TimedSendGivesUpAndKeepsQueuedItems) {
  auto [tx, rx] = make_queue<int>(2);
  ASSERT_EQ(tx.try_send(1), SendStatus::kSent);
  ASSERT_EQ(tx.try_send(2), SendStatus::kSent);
  SendStatus st = SendStatus::kSent;
  auto start = std::chrono::steady_clock::now();
  AsyncRunner runner;
  // The queue is full at 2 items, so send_for 3 gives up after 100 ms.
  runner.spawn([&, t = &tx]() -> boost::asio::awaitable<void> { st = co_await t->send_for(3, 100ms); });
  runner.run();
  EXPECT_EQ(st, SendStatus::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // The timed-out item was not queued: the size is still 2.
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(QueueTest, TimedSendEndsAtOnceWhenTheReceiverGoes) {
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::kSent);
  SendStatus st = SendStatus::kSent;
  auto start = std::chrono::steady_clock::now();
  AsyncRunner runner;
  // The limit is 30 s but the receiver goes after 20 ms; finishing in under 10 s shows the send
  // ended on close, not on timeout.
  runner.spawn([&, t = &tx]() -> boost::asio::awaitable<void> { st = co_await t->send_for(2, 30s); });
  runner.spawn([&, r = &rx]() -> boost::asio::awaitable<void> {
    co_await sleep_for(20ms);
    Receiver<int> gone = std::move(*r);
    co_return;
  });
  runner.run();
  EXPECT_EQ(st, SendStatus::kClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Racing the wait against a timer over and over must neither lose items nor
// stop the queue from buffering.
TEST(QueueTest, CancelledWaitsLoseNothing) {
  auto [tx, rx] = make_queue<int>(4);
  int timeouts = 0;
  std::vector<int> got;
  AsyncRunner runner;
  runner.spawn([&, r = &rx]() -> boost::asio::awaitable<void> {
    while (got.size() < 200) {
      // Index 1 means the timer won and the wait was cancelled. The inner loop still drains, so an
      // item that arrived during a cancelled wait is picked up.
      auto which = co_await (r->wait() || sleep_for(1ms));
      if (which.index() == 1) ++timeouts;
      while (auto item = r->try_receive()) got.push_back(*item);
    }
  });
  runner.spawn([&, t = &tx]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(co_await t->send_for(i, 10s), SendStatus::kSent);
      // Pausing every 20 items gives the 1 ms timer a chance to win, so timeouts ends above zero.
      if (i % 20 == 0) co_await sleep_for(5ms);
    }
  });
  runner.run();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
  EXPECT_GT(timeouts, 0);
  // After many cancelled waits, the queue still accepts and returns items.
  EXPECT_EQ(tx.try_send(7), SendStatus::kSent);
  EXPECT_EQ(rx.try_receive(), 7);
}

// Several producers on several threads against a small queue: everything
// arrives, each producer's items in its own order.
TEST(QueueTest, ManyProducersOnManyThreads) {
  constexpr int kProducers = 6;
  constexpr int kPerProducer = 5000;
  // Capacity 16 against 30000 items forces most sends to find the queue full or wait.
  auto [tx, rx] = make_queue<std::pair<int, int>>(16);
  std::vector<int> next(kProducers, 0);
  int total = 0;
  bool in_order = true;
  AsyncRunner runner;
  for (int p = 0; p < kProducers; ++p) {
    // Each producer holds its own copy of tx, so the queue stays open until every producer has
    // finished.
    runner.spawn([p, t = tx]() mutable -> boost::asio::awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        // Odd items try the non-waiting form first.
        SendStatus st = i % 2 ? t.try_send({p, i}) : SendStatus::kFull;
        // Even items, and odd items that found the queue full, wait up to 30 s for room.
        if (st == SendStatus::kFull) st = co_await t.send_for({p, i}, 30s);
        EXPECT_EQ(st, SendStatus::kSent);
      }
    });
  }
  { Sender<std::pair<int, int>> drop = std::move(tx); }
  // The original sender was dropped just above, so only the producers' copies keep the queue open;
  // otherwise the consumer would never see end of stream.
  runner.spawn([&, r = &rx]() -> boost::asio::awaitable<void> {
    while (auto item = co_await r->receive()) {
      auto [p, i] = *item;
      // Items from one producer must arrive in index order; interleaving across producers is free.
      if (next[p] != i) in_order = false;
      next[p] = i + 1;
      ++total;
    }
  });
  runner.run(4);
  EXPECT_EQ(total, kProducers * kPerProducer);
  EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace pelmora::bus
