/*
 * Tests the signal from make_signal and the FIFO AsyncMutex behind Locked. A wait returns true
 * once the signal is set, even if it starts after the set, and false when the sender goes unset. A
 * wait cancelled by a timer does not stop a later wait from seeing the set. The mutex hands the
 * lock to waiters in arrival order and never to a newcomer ahead of them. A cancelled lock leaves
 * nothing held, and across threads the mutex excludes even with suspensions inside the critical
 * section.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "bus/async_mutex.h"
#include "bus/async_test_util.h"
#include "bus/locked.h"
#include "bus/signal.h"

namespace pelmora::bus {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing_util::AsyncRunner;
using testing_util::sleep_for;

TEST(SignalTest, WaitersWakeOnSetAndLaterWaitsCompleteAtOnce) {
  auto [tx, rx] = make_signal();
  EXPECT_FALSE(rx.is_set());
  std::vector<bool> seen;
  AsyncRunner runner;
  for (int i = 0; i < 3; ++i)
    runner.spawn([&, r = rx]() -> boost::asio::awaitable<void> {
      bool v = co_await r.wait();
      seen.push_back(v);  // one thread runs them all
    });
  runner.spawn([&, t = &tx]() -> boost::asio::awaitable<void> {
    co_await sleep_for(20ms);
    // The set comes after 20 ms, when all three waiters are suspended.
    t->set();
  });
  runner.run(1);
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(rx.is_set());

  bool again = false;
  AsyncRunner second;
  // On a fresh context, a wait that starts after the set completes at once with true.
  second.spawn([&, r = rx]() -> boost::asio::awaitable<void> { again = co_await r.wait(); });
  second.run(1);
  EXPECT_TRUE(again);
}

TEST(SignalTest, SenderGoneUnsetWakesWithFalse) {
  auto [tx, rx] = make_signal();
  std::optional<bool> seen;
  AsyncRunner runner;
  runner.spawn([&, r = rx]() -> boost::asio::awaitable<void> { seen = co_await r.wait(); });
  runner.spawn([&, t = &tx]() -> boost::asio::awaitable<void> {
    co_await sleep_for(10ms);
    // The sender is moved out and destroyed without set, which wakes the waiter with false.
    SignalSender gone = std::move(*t);
    co_return;
  });
  runner.run(1);
  EXPECT_EQ(seen, false);
}

TEST(SignalTest, WaitRacedWithTimerThenSet) {
  auto [tx, rx] = make_signal();
  std::atomic<int> timeouts{0};
  bool fired = false;
  AsyncRunner runner;
  runner.spawn([&, r = rx]() -> boost::asio::awaitable<void> {
    while (true) {
      auto which = co_await (r.wait() || sleep_for(1ms));
      if (which.index() == 0) {
        fired = std::get<0>(which);
        co_return;
      }
      ++timeouts;
    }
  });
  // Set only once waits have lost to the timer, however late the waiter runs.
  runner.spawn([&, t = &tx]() -> boost::asio::awaitable<void> {
    while (timeouts < 3) co_await sleep_for(1ms);
    t->set();
  });
  // Two threads let waiter and setter run at once, which is why timeouts is atomic.
  runner.run(2);
  EXPECT_TRUE(fired);
  EXPECT_GT(timeouts, 0);
}

TEST(AsyncMutexTest, WaitersGetTheLockInArrivalOrder) {
  AsyncMutex mu;
  auto held = mu.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mu.try_lock());
  std::vector<int> order;
  AsyncRunner runner;
  // One thread: each waiter starts, and queues, before the next one.
  for (int i = 0; i < 5; ++i) {
    runner.spawn([&, i]() -> boost::asio::awaitable<void> {
      // g is held across the sleep, so each waiter keeps the lock while suspended, and the next
      // gets it only after this one is done.
      auto g = co_await mu.lock();
      order.push_back(i);
      co_await sleep_for(1ms);
    });
  }
  runner.spawn([&]() -> boost::asio::awaitable<void> {
    // A newcomer while others wait does not overtake them.
    EXPECT_FALSE(mu.try_lock());
    held->unlock();
    // The unlock passes the lock straight to waiter 0, so try_lock still fails.
    EXPECT_FALSE(mu.try_lock());
    co_return;
  });
  runner.run(1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // After run, no guard is left and the mutex is free.
  EXPECT_TRUE(mu.try_lock());
}

TEST(AsyncMutexTest, CancelledLockTakesNothing) {
  AsyncMutex mu;
  auto held = mu.try_lock();
  bool later = false;
  AsyncRunner runner;
  runner.spawn([&]() -> boost::asio::awaitable<void> {
    // held is still locked, so the lock loses to the 10 ms timer and r has index 1.
    auto r = co_await (mu.lock() || sleep_for(10ms));
    EXPECT_EQ(r.index(), 1u);
    held.reset();  // unlocks; the cancelled waiter must not keep the mutex
    // Had the cancelled lock taken the mutex on unlock, this lock would lose to the 1 s timer and
    // later would stay false.
    auto g = co_await (mu.lock() || sleep_for(1s));
    later = g.index() == 0;
  });
  runner.run(2);
  EXPECT_TRUE(later);
  EXPECT_TRUE(mu.try_lock());
}

// A plain counter changed under the lock by coroutines on several threads,
// with suspensions inside the critical section.
TEST(AsyncMutexTest, ExcludesAcrossThreads) {
  struct Counter {
    int value = 0;
    int inside = 0;
    int max_inside = 0;
  };
  // std::in_place builds the Counter inside Locked.
  Locked<Counter> counter(std::in_place);
  AsyncRunner runner;
  constexpr int kTasks = 16;
  constexpr int kRounds = 300;
  for (int t = 0; t < kTasks; ++t) {
    runner.spawn([&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto g = co_await counter.lock();
        int v = g->value;
        // inside counts the coroutines in the section; a max above 1 would show two inside at
        // once.
        g->max_inside = std::max(g->max_inside, ++g->inside);
        // A zero sleep still suspends inside the section, giving other threads a chance to enter
        // if exclusion failed.
        if (i % 10 == 0) co_await sleep_for(0ms);
        // Value is read before the suspension and written after it, so a lost update would leave
        // the total below kTasks*kRounds.
        g->value = v + 1;
        --(*g).inside;
      }
    });
  }
  runner.run(4);
  // Every task has finished, so try_lock must succeed.
  auto g = counter.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->value, kTasks * kRounds);
  EXPECT_EQ((*g)->max_inside, 1);
}

}  // namespace
}  // namespace pelmora::bus
