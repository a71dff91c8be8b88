/*
 * Tests that the transport supervisor reports the first of its spawned tasks to end as a rendered
 * error naming the kind, the name and host:port. first_exit builds a supervisor inside a coroutine
 * on a one-thread io_context, hands it to the test to spawn tasks, and renders what wait_for_exit
 * returns. sleep_then gives each task a fixed result after a delay. The cases cover an error with
 * context, a normal return, a thrown exception, a race between two tasks, and a supervisor with no
 * tasks.
 */
#include "runtime/server/supervisor.h"

#include <chrono>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace pelmora::runtime::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A task body that waits `d` on a timer of its own executor and then returns `result`, so the
// delays decide which task ends first.
asio::awaitable<Status> sleep_then(Status result, std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return result;
}

// Runs the supervisor on the gateway's kind of context, one thread, and
// returns the first exit; the run ends once the supervisor's release has
// stopped the tasks left.
std::string first_exit(std::function<void(TransportSupervisor&)> setup) {
  asio::io_context ctx(1);
  std::string rendered;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // The supervisor lives in the coroutine frame and is destroyed when the coroutine
        // finishes, after wait_for_exit has returned.
        TransportSupervisor sup(co_await asio::this_coro::executor);
        setup(sup);
        rendered = (co_await sup.wait_for_exit()).render();
      },
      asio::detached);
  // run returns only once no work is left, so the 10 s task of the race test must be stopped for
  // this to return early.
  ctx.run();
  return rendered;
}

TEST(TransportSupervisorTest, EveryEndOfATaskIsAnError) {
  struct Case {
    std::function<asio::awaitable<Status>()> run;
    std::string expected;
  };
  Case cases[] = {
      {[] { return sleep_then(Error("No such file (os error 2)").context("tcp accept loop failed on 0.0.0.0:5580"), 5ms); },
       "tcp transport `c1` on 0.0.0.0:5580 failed\n\nCaused by:\n    0: tcp accept loop failed on 0.0.0.0:5580\n"
       "    1: No such file (os error 2)"},
      {[] { return sleep_then(Status::success(), 5ms); }, "tcp transport `c1` on 0.0.0.0:5580 exited unexpectedly"},
      {[]() -> asio::awaitable<Status> {
         // The throw comes before co_return, so the coroutine ends with an exception; the expected
         // text shows it reported as a panicked task.
         throw std::runtime_error("boom");
         co_return Status::success();
       },
       "tcp transport `c1` on 0.0.0.0:5580 failed\n\nCaused by:\n    transport task panicked"},
  };
  for (auto& c : cases) {
    // Each case gets its own context and supervisor, so no task of one case outlives it into the
    // next.
    std::string got = first_exit([&](TransportSupervisor& sup) { sup.spawn_task("tcp", "c1", "0.0.0.0", 5580, c.run); });
    EXPECT_EQ(got, c.expected);
  }
}

TEST(TransportSupervisorTest, FirstTaskToEndWinsAndAbortStopsTheRest) {
  std::string got = first_exit([](TransportSupervisor& sup) {
    sup.spawn_task("mqtt", "slow", "127.0.0.1", 1883, [] { return sleep_then(Status::success(), 10s); });
    // "fast" fails after 10 ms, long before "slow" finishes at 10 s, so its error is the expected
    // one.
    sup.spawn_task("mqtt", "fast", "broker", 1884, [] { return sleep_then(Error("gone"), 10ms); });
  });
  EXPECT_EQ(got, "mqtt transport `fast` on broker:1884 failed\n\nCaused by:\n    gone");
}

TEST(TransportSupervisorTest, EmptySetNeverResolves) {
  asio::io_context ctx;
  TransportSupervisor sup(ctx.get_executor());
  bool resolved = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await sup.wait_for_exit();
    resolved = true;
  }, asio::detached);
  // run_for caps the run at 100 ms, the window in which the wait must stay pending.
  ctx.run_for(100ms);
  EXPECT_FALSE(resolved);
  EXPECT_EQ(sup.size(), 0u);
}

}  // namespace
}  // namespace pelmora::runtime::server
