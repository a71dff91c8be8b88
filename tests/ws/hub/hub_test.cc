#include "ws/hub/hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "bus/async_test_util.h"
#include "logging/log.h"
#include "testing/net.h"

namespace pelmora::ws::hub {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using bus::Doorbell;

constexpr char kEvictWarning[] = "ws outbound queue full; evicting slow client";

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NO_COLOR", "1", 1);
    logging::init("warn");
  }

  static OutboundText msg(const std::string& text) { return OutboundText("handset_delta_message", text); }

  static std::vector<std::string> drain(ClientRegistration& c) {
    std::vector<std::string> out;
    while (auto m = c.outbound.try_receive()) out.push_back(m->text());
    return out;
  }

  WsHub hub;
};

TEST_F(HubTest, The1025thMessageEvictsTheClientOnce) {
  auto c = hub.register_client(WsHub::kDefaultQueueCapacity);
  auto other = hub.register_client(WsHub::kDefaultQueueCapacity);
  hub.attach_client_to_handset(c.id, "h1");
  hub.attach_client_to_handset(other.id, "h1");
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(hub.enqueue_for_client(c.id, msg(std::to_string(i))));
  EXPECT_FALSE(c.close.is_set());

  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(hub.enqueue_for_client(c.id, msg("1024")));
  EXPECT_FALSE(hub.enqueue_for_client(c.id, msg("1025")));
  hub.send_to_handset("h1", msg("later"));
  std::string log = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(count_of(log, kEvictWarning), 1u) << log;
  EXPECT_NE(log.find(std::string(kEvictWarning) + " client_id=" + client_id_text(c.id)), std::string::npos) << log;
  EXPECT_TRUE(c.close.is_set());
  EXPECT_FALSE(hub.is_registered(c.id));
  EXPECT_EQ(hub.clients_of("h1"), std::vector<ClientId>{other.id});
  EXPECT_EQ(hub.handset_of(c.id), std::nullopt);
  // The loop's own final removal finds nothing, so no disconnect notice.
  EXPECT_EQ(hub.remove_client_and_get_handset(c.id), std::nullopt);
  // What was queued before the eviction is still readable; then the stream ends.
  EXPECT_EQ(drain(c).size(), 1024u);
  EXPECT_TRUE(c.outbound.is_ended());
  EXPECT_EQ(drain(other), std::vector<std::string>{"later"});
}

TEST_F(HubTest, AttachMovesBetweenHandsets) {
  auto a = hub.register_client(8);
  auto b = hub.register_client(8);
  hub.attach_client_to_handset(a.id, "A");
  hub.attach_client_to_handset(a.id, "A");  // again: kept once
  EXPECT_EQ(hub.clients_of("A").size(), 1u);

  hub.attach_client_to_handset(a.id, "B");
  EXPECT_FALSE(hub.has_handset("A"));  // emptied, so removed
  EXPECT_EQ(hub.clients_of("B"), std::vector<ClientId>{a.id});
  EXPECT_EQ(hub.handset_of(a.id), "B");

  hub.attach_client_to_handset(b.id, "C");
  hub.attach_client_to_handset(a.id, "C");
  hub.attach_client_to_handset(b.id, "D");
  EXPECT_TRUE(hub.has_handset("C"));  // a still there
  EXPECT_EQ(hub.clients_of("C"), std::vector<ClientId>{a.id});

  hub.send_to_handset("B", msg("to B"));
  hub.send_to_handset("C", msg("to C"));
  EXPECT_EQ(drain(a), std::vector<std::string>{"to C"});
}

TEST_F(HubTest, RemovalReturnsTheHandsetOnceAndFiresClose) {
  auto attached = hub.register_client(8);
  auto loose = hub.register_client(8);
  hub.attach_client_to_handset(attached.id, "h");
  EXPECT_EQ(hub.remove_client_and_get_handset(attached.id), "h");
  EXPECT_TRUE(attached.close.is_set());
  EXPECT_FALSE(hub.has_handset("h"));
  EXPECT_EQ(hub.remove_client_and_get_handset(attached.id), std::nullopt);

  EXPECT_EQ(hub.remove_client_and_get_handset(loose.id), std::nullopt);
  EXPECT_TRUE(loose.close.is_set());
  EXPECT_TRUE(loose.outbound.is_ended());
  EXPECT_EQ(hub.client_count(), 0u);

  // A removed client cannot come back through attach.
  hub.attach_client_to_handset(attached.id, "h");
  EXPECT_FALSE(hub.has_handset("h"));
  EXPECT_EQ(hub.handset_of(attached.id), std::nullopt);
}

TEST_F(HubTest, SendToHandsetExceptLeavesOneOutAndSharesTheText) {
  auto c1 = hub.register_client(8);
  auto c2 = hub.register_client(8);
  auto c3 = hub.register_client(8);
  auto elsewhere = hub.register_client(8);
  for (auto* c : {&c1, &c2, &c3}) hub.attach_client_to_handset(c->id, "h");
  hub.attach_client_to_handset(elsewhere.id, "other");

  OutboundText m = msg(R"({"type":"handset_delta_message"})");
  hub.send_to_handset_except("h", c2.id, m);
  auto got1 = c1.outbound.try_receive();
  auto got3 = c3.outbound.try_receive();
  ASSERT_TRUE(got1);
  ASSERT_TRUE(got3);
  EXPECT_TRUE(got1->shares_with(m));
  EXPECT_TRUE(got3->shares_with(m));
  EXPECT_EQ(got1->message_type(), "handset_delta_message");
  EXPECT_EQ(c2.outbound.size(), 0u);
  EXPECT_EQ(elsewhere.outbound.size(), 0u);

  hub.send_to_handset("h", m);
  EXPECT_EQ(c1.outbound.size() + c2.outbound.size() + c3.outbound.size(), 3u);

  hub.send_to_handset("nobody-here", m);  // nothing happens
  EXPECT_FALSE(hub.has_handset("nobody-here"));
}

TEST_F(HubTest, DeliveryToAClosedQueueRemovesTheClientSilently) {
  auto c = hub.register_client(8);
  auto keep = hub.register_client(8);
  hub.attach_client_to_handset(c.id, "h");
  hub.attach_client_to_handset(keep.id, "h");
  { bus::Receiver<OutboundText> gone = std::move(c.outbound); }

  ::testing::internal::CaptureStdout();
  hub.send_to_handset("h", msg("x"));
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log, "");
  EXPECT_FALSE(hub.is_registered(c.id));
  EXPECT_TRUE(c.close.is_set());
  EXPECT_EQ(hub.clients_of("h"), std::vector<ClientId>{keep.id});
  EXPECT_EQ(drain(keep), std::vector<std::string>{"x"});
}

// The connection loop's shape: one coroutine waits for "message or close"
// without two competing receives, and loses no message.
TEST_F(HubTest, LoopWaitsForMessageOrClose) {
  auto c = hub.register_client(1024);
  hub.attach_client_to_handset(c.id, "h");
  std::vector<std::string> got;
  bool closed = false;
  testing_util::AsyncRunner runner;
  runner.spawn([&]() -> boost::asio::awaitable<void> {
    while (!closed) {
      co_await (c.outbound.wait() || c.close.wait());
      while (auto m = c.outbound.try_receive()) got.push_back(m->text());
      closed = c.close.is_set() || c.outbound.is_ended();
    }
  });
  runner.spawn([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      hub.send_to_handset("h", msg(std::to_string(i)));
      if (i % 10 == 0) co_await testing_util::sleep_for(std::chrono::milliseconds(2));
    }
    hub.remove_client_and_get_handset(c.id);
  });
  runner.run(3);
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_TRUE(closed);
}

// Attaches racing removals on other threads leave no record behind.
TEST_F(HubTest, AttachRacingRemovalLeavesNoStaleRecords) {
  constexpr int kClients = 2000;
  std::vector<ClientRegistration> regs;
  for (int i = 0; i < kClients; ++i) regs.push_back(hub.register_client(4));
  std::atomic<int> go{0};
  std::thread attacher([&] {
    ++go;
    while (go < 2) {
    }
    for (int i = 0; i < kClients; ++i) {
      hub.attach_client_to_handset(regs[i].id, "h" + std::to_string(i % 3));
      hub.attach_client_to_handset(regs[i].id, "h" + std::to_string((i + 1) % 3));
    }
  });
  std::thread remover([&] {
    ++go;
    while (go < 2) {
    }
    for (int i = 0; i < kClients; ++i) hub.remove_client_and_get_handset(regs[i].id);
  });
  attacher.join();
  remover.join();
  EXPECT_EQ(hub.client_count(), 0u);
  for (int h = 0; h < 3; ++h) EXPECT_FALSE(hub.has_handset("h" + std::to_string(h))) << h;
  for (const auto& r : regs) {
    EXPECT_EQ(hub.handset_of(r.id), std::nullopt);
    EXPECT_TRUE(r.close.is_set());
  }
}

// A connection that ends removes itself and learns its handset (so the
// controllers hear that a panel left), even while deliveries to it race the
// removal and find it half gone.
TEST_F(HubTest, RemovalRacingDeliveriesStillReturnsTheHandset) {
  constexpr int kClients = 2000;
  std::vector<ClientRegistration> regs;
  for (int i = 0; i < kClients; ++i) {
    regs.push_back(hub.register_client(4096));
    hub.attach_client_to_handset(regs.back().id, "h");
  }
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done) hub.send_to_handset("h", msg("x"));
  });
  int lost = 0;
  for (const auto& r : regs) {
    if (hub.remove_client_and_get_handset(r.id) != std::optional<std::string>("h")) ++lost;
  }
  done = true;
  sender.join();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(hub.client_count(), 0u);
  EXPECT_FALSE(hub.has_handset("h"));
}

// Fan-out from several threads at once reaches every client in full.
TEST_F(HubTest, ConcurrentFanOut) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  std::vector<ClientRegistration> regs;
  for (int i = 0; i < 3; ++i) {
    regs.push_back(hub.register_client(kThreads * kPerThread));
    hub.attach_client_to_handset(regs.back().id, "h");
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      OutboundText m = msg("m");
      for (int i = 0; i < kPerThread; ++i) hub.send_to_handset("h", m);
    });
  for (auto& t : threads) t.join();
  for (auto& r : regs) EXPECT_EQ(r.outbound.size(), size_t(kThreads * kPerThread));
}

// The doorbell wakes a receiver that armed it, once per arming; deliveries
// to one that did not arm (busy with its queue) call nothing.
TEST_F(HubTest, DoorbellWakesAnArmedReceiverOnce) {
  auto c = hub.register_client(16);
  hub.attach_client_to_handset(c.id, "h");
  int wakes = 0;
  c.doorbell->set_waker([&](Doorbell::Wake) { ++wakes; });
  hub.send_to_handset("h", msg("busy"));
  EXPECT_EQ(wakes, 0);
  c.doorbell->arm();
  for (int i = 0; i < 3; ++i) hub.send_to_handset("h", msg(std::to_string(i)));
  EXPECT_EQ(wakes, 1);
  c.doorbell->arm();
  c.doorbell->disarm();
  hub.send_to_handset("h", msg("after disarm"));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(drain(c).size(), 5u);
}

// A receiver that arms, looks at its queue once more and only then sleeps
// misses no delivery from other threads: it never sleeps past a message.
TEST_F(HubTest, ArmThenLookLosesNoWakeUp) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  auto c = hub.register_client(kThreads * kPerThread);
  hub.attach_client_to_handset(c.id, "h");
  std::mutex mu;
  std::condition_variable cv;
  bool rung = false;
  c.doorbell->set_waker([&](Doorbell::Wake) {
    std::lock_guard lock(mu);
    rung = true;
    cv.notify_one();
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) hub.send_to_handset("h", msg("m"));
    });
  int got = 0;
  bool lost = false;
  while (got < kThreads * kPerThread && !lost) {
    while (c.outbound.try_receive()) ++got;
    if (got == kThreads * kPerThread) break;
    c.doorbell->arm();
    if (c.outbound.size() > 0) {
      c.doorbell->disarm();
      continue;
    }
    std::unique_lock lock(mu);
    lost = !cv.wait_for(lock, std::chrono::seconds(10), [&] { return rung; });
    rung = false;
  }
  for (auto& p : producers) p.join();
  EXPECT_FALSE(lost) << "slept past a delivery after " << got << " messages";
  EXPECT_EQ(got, kThreads * kPerThread);
}

// A fan-out that gathers its wake-ups wakes nobody while it delivers; then
// every receiver it found asleep is woken exactly once, the first
// kPerThread on the calling thread and the rest on the spreading executor's
// threads. A busy receiver is not on the list, and a delivery without a list
// wakes at once, queued on the receiver's strand.
TEST_F(HubTest, WakeListWakesEverySleeperOnceAfterTheFanOut) {
  constexpr size_t kSleeping = 2 * WakeList::kPerThread + 10;
  struct Woken {
    std::thread::id thread;
    Doorbell::Wake how;
  };
  std::mutex mu;
  std::map<size_t, std::vector<Woken>> woken;
  std::vector<ClientRegistration> regs;
  for (size_t i = 0; i <= kSleeping; ++i) {
    regs.push_back(hub.register_client(16));
    hub.attach_client_to_handset(regs.back().id, "h");
    regs.back().doorbell->set_waker([&, i](Doorbell::Wake how) {
      std::lock_guard lock(mu);
      woken[i].push_back({std::this_thread::get_id(), how});
    });
    if (i < kSleeping) regs.back().doorbell->arm();
  }
  const size_t busy = kSleeping;
  auto woken_count = [&] {
    std::lock_guard lock(mu);
    return woken.size();
  };

  boost::asio::io_context spread;
  auto work = boost::asio::make_work_guard(spread);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&] { spread.run(); });

  WakeList wakes;
  for (int m = 0; m < 3; ++m) hub.send_to_handset("h", msg(std::to_string(m)), &wakes);
  EXPECT_EQ(wakes.size(), kSleeping);
  EXPECT_EQ(woken_count(), 0u);
  wakes.wake_all(spread.get_executor());
  EXPECT_TRUE(wakes.empty());
  EXPECT_TRUE(pelmora::testing::wait_until([&] { return woken_count() == kSleeping; }, std::chrono::seconds(10)));

  regs[busy].doorbell->arm();
  hub.send_to_handset("h", msg("3"));
  EXPECT_TRUE(pelmora::testing::wait_until([&] { return woken_count() == kSleeping + 1; }, std::chrono::seconds(10)));
  work.reset();
  for (auto& t : threads) t.join();

  size_t here = 0;
  for (auto& [i, w] : woken) {
    ASSERT_EQ(w.size(), 1u) << i;
    EXPECT_EQ(w[0].how, i == busy ? Doorbell::Wake::kLater : Doorbell::Wake::kNow) << i;
    if (w[0].thread == std::this_thread::get_id()) ++here;
  }
  EXPECT_EQ(here, WakeList::kPerThread + 1);  // the busy one was woken here too, by the plain delivery
  EXPECT_EQ(drain(regs[0]), (std::vector<std::string>{"0", "1", "2", "3"}));
}

// A burst gives each woken writer many messages to seal: the calling thread
// then keeps only as many writers as make kPerThread deliveries, and the
// others go to the spreading executor.
TEST_F(HubTest, WakeListSpreadsABurstOverThreads) {
  struct Case {
    size_t messages_each;
    size_t here;
  } cases[] = {{1, 8}, {WakeList::kPerThread / 4, 4}, {WakeList::kPerThread, 1}, {10 * WakeList::kPerThread, 1}};
  for (const Case& c : cases) {
    std::mutex mu;
    size_t here = 0, woken = 0;
    std::vector<ClientRegistration> regs;
    WakeList wakes;
    for (int i = 0; i < 8; ++i) {
      regs.push_back(hub.register_client(16));
      regs.back().doorbell->set_waker([&, caller = std::this_thread::get_id()](Doorbell::Wake) {
        std::lock_guard lock(mu);
        ++woken;
        if (std::this_thread::get_id() == caller) ++here;
      });
      regs.back().doorbell->arm();
      ASSERT_TRUE(hub.enqueue_for_client(regs.back().id, msg("m"), &wakes));
    }
    boost::asio::io_context spread;
    wakes.wake_all(spread.get_executor(), c.messages_each);
    EXPECT_EQ(here, c.here) << c.messages_each;
    std::thread other([&] { spread.run(); });
    other.join();
    EXPECT_EQ(woken, 8u) << c.messages_each;
    for (auto& r : regs) hub.remove_client_and_get_handset(r.id);
  }
}

}  // namespace
}  // namespace pelmora::ws::hub
