#include "runtime/server/io_runners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace pelmora::runtime::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A handler on the one running thread that waits for a later handler: only
// a second thread in the io_context can run that one. `meanwhile` runs
// every few milliseconds of the wait.
bool later_handler_runs_beside(asio::io_context& ioc, std::chrono::milliseconds limit,
                               const std::function<void()>& meanwhile = [] {}) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool seen_in_time = false;
  std::atomic<bool> seen{false};
  asio::post(ioc, [&] {
    asio::post(ioc, [&] {
      std::lock_guard lock(mu);
      seen = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    for (auto end = std::chrono::steady_clock::now() + limit; !seen && std::chrono::steady_clock::now() < end;) {
      meanwhile();
      cv.wait_for(lock, 10ms, [&] { return seen.load(); });
    }
    seen_in_time = seen;
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  // Let the later handler finish before its state goes.
  cv.wait(lock, [&] { return seen.load(); });
  return seen_in_time;
}

TEST(IoRunnersTest, OneThreadRunsUntilTheOthersAreCalledAndStopEndsAll) {
  asio::io_context ioc(4);
  auto work = asio::make_work_guard(ioc);
  IoRunners runners(ioc, 4);
  std::thread main_runner([&] { runners.run(); });

  std::mutex mu;
  std::set<std::thread::id> ran_on;
  std::atomic<int> left{50};
  for (int i = 0; i < 50; ++i) {
    asio::post(ioc, [&] {
      {
        std::lock_guard lock(mu);
        ran_on.insert(std::this_thread::get_id());
      }
      --left;
    });
  }
  while (left > 0) std::this_thread::yield();
  EXPECT_EQ(ran_on.size(), 1u);
  // Not called: the waiting handler holds the only thread, so the later one
  // waits for it.
  EXPECT_FALSE(later_handler_runs_beside(ioc, 200ms));

  // Called (again and again, as a burst of wide fan-outs does): a helper
  // comes in, on a loaded machine in its own time.
  EXPECT_TRUE(later_handler_runs_beside(ioc, 60s, [&] { runners.call(); }));

  ioc.stop();
  main_runner.join();
}

}  // namespace
}  // namespace pelmora::runtime::server
