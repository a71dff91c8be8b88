#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt_broker/broker_watch.h"

namespace pelmora::mqtt_broker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = BrokerWatch::Clock;

// Records how a coroutine ended.
struct Ending {
  bool done = false;
  std::exception_ptr error;
  auto handler() {
    return [this](std::exception_ptr e) {
      done = true;
      error = e;
    };
  }
};

// The channel on a context of its own, as the broker thread's is; the
// waiting side on another. Nothing here needs the channel's context to run.
struct Sides {
  asio::io_context broker;
  BrokerReports reports{broker, 2};
  asio::io_context waiting;
};

// A wait that ran out must not leave the channel refusing what the broker
// sends before the next wait starts.
TEST(BrokerWatch, ReportsSentBetweenWaitsAreKept) {
  Sides sides;
  bool listening_sent = false;
  bool result_sent = false;
  bool ended = false;
  std::optional<uint16_t> port;
  std::optional<Status> result;
  Ending ending;
  asio::co_spawn(
      sides.waiting,
      [&]() -> asio::awaitable<void> {
        BrokerWatch watch(sides.reports, co_await asio::this_coro::executor);
        EXPECT_FALSE(co_await watch.take_reports(Clock::now() + 5ms));
        listening_sent = sides.reports.try_send(boost::system::error_code(), BrokerListening{4321});
        result_sent = sides.reports.try_send(boost::system::error_code(), BrokerReport(Status::success()));
        ended = co_await watch.take_reports(Clock::now() + 5s);
        port = watch.port();
        result = std::move(watch.result());
      },
      ending.handler());
  sides.waiting.run_for(10s);
  ASSERT_TRUE(ending.done);
  EXPECT_FALSE(ending.error);
  EXPECT_TRUE(listening_sent);
  EXPECT_TRUE(result_sent);
  EXPECT_TRUE(ended);
  EXPECT_EQ(port, std::optional<uint16_t>(4321));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
}

// Reports that were in before the watch started, and the order they came in.
TEST(BrokerWatch, ReportsSentBeforeTheWatchStarted) {
  Sides sides;
  ASSERT_TRUE(sides.reports.try_send(boost::system::error_code(), BrokerListening{1883}));
  ASSERT_TRUE(sides.reports.try_send(boost::system::error_code(), BrokerReport(Status(Error("mosquitto gone")))));
  bool ended = false;
  std::optional<uint16_t> port;
  std::optional<Status> result;
  Ending ending;
  asio::co_spawn(
      sides.waiting,
      [&]() -> asio::awaitable<void> {
        BrokerWatch watch(sides.reports, co_await asio::this_coro::executor);
        ended = co_await watch.take_reports(Clock::now() + 5s);
        port = watch.port();
        result = std::move(watch.result());
      },
      ending.handler());
  sides.waiting.run_for(10s);
  ASSERT_TRUE(ending.done);
  EXPECT_FALSE(ending.error);
  EXPECT_TRUE(ended);
  EXPECT_EQ(port, std::optional<uint16_t>(1883));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message(), "mosquitto gone");
}

// A watch that ends before the broker does holds nothing on the waiting
// side's executor, so that side can finish.
TEST(BrokerWatch, EndingEarlyLeavesNoWorkBehind) {
  Sides sides;
  Ending ending;
  asio::co_spawn(
      sides.waiting,
      [&]() -> asio::awaitable<void> {
        BrokerWatch watch(sides.reports, co_await asio::this_coro::executor);
        EXPECT_FALSE(co_await watch.take_reports(Clock::now() + 5ms));
      },
      ending.handler());
  sides.waiting.run_for(10s);
  EXPECT_TRUE(ending.done);
  EXPECT_TRUE(sides.waiting.stopped());
}

// A cancellation ends a wait without a time limit.
TEST(BrokerWatch, CancellationEndsAnUnboundedWait) {
  Sides sides;
  asio::cancellation_signal cancel;
  std::optional<bool> ended;
  Ending ending;
  asio::co_spawn(
      sides.waiting,
      [&]() -> asio::awaitable<void> {
        BrokerWatch watch(sides.reports, co_await asio::this_coro::executor);
        ended = co_await watch.take_reports(Clock::time_point::max());
      },
      asio::bind_cancellation_slot(cancel.slot(), ending.handler()));
  // Until the coroutine waits: nothing else is ready before that.
  sides.waiting.poll();
  ASSERT_FALSE(ending.done);
  cancel.emit(asio::cancellation_type::terminal);
  sides.waiting.run_for(10s);
  ASSERT_TRUE(ending.done);
  EXPECT_FALSE(ending.error);
  EXPECT_EQ(ended, std::optional<bool>(false));
  EXPECT_TRUE(sides.waiting.stopped());
}

}  // namespace
}  // namespace pelmora::mqtt_broker
