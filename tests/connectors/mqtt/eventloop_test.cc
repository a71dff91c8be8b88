#include "connectors/mqtt/eventloop.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker_fixture.h"
#include "connectors/mqtt/worker.h"
#include "logging/log.h"

namespace pelmora::connectors::mqtt::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `make()`'s coroutine to its end on a fresh single-threaded context.
template <class T, class F>
T run_on_context(F make) {
  asio::io_context ioc;
  std::optional<T> out;
  asio::co_spawn(ioc, make(), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ioc.run();
  return std::move(*out);
}

TEST(MqttEventLoop, OwnConnectDeadlineAgainstASilentServer) {
  // Accepts TCP but never answers CONNECT.
  asio::io_context server_ctx;
  asio::ip::tcp::acceptor acceptor(server_ctx, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = acceptor.local_endpoint().port();

  MqttClientOptions o;
  o.client_id = "silent-test";
  o.host = "127.0.0.1";
  o.port = port;
  o.connect_timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  Error e = run_on_context<Error>([&]() -> asio::awaitable<Error> {
    auto pair = make_client(4);
    MessageSink sink = [](const std::string&, std::string_view) -> asio::awaitable<Status> { co_return Status::success(); };
    co_return co_await poll_eventloop(o, pair.second, sink);
  });
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(e.message(), "mqtt connection not accepted within 300 ms");
  EXPECT_LT(took, 5s);
}

TEST(MqttEventLoop, SetupFailuresAreErrors) {
  MqttClientOptions o;
  o.client_id = "";  // the client library refuses an empty id
  o.host = "127.0.0.1";
  o.port = free_port();
  Error e = run_on_context<Error>([&]() -> asio::awaitable<Error> {
    auto pair = make_client(4);
    MessageSink sink = [](const std::string&, std::string_view) -> asio::awaitable<Status> { co_return Status::success(); };
    co_return co_await poll_eventloop(o, pair.second, sink);
  });
  EXPECT_EQ(e.message().rfind("create mqtt client", 0), 0u) << e.message();

}

TEST(MqttWorker, ShutdownWaitsAbortsAndReports) {
  logging::init("warn");
  ::testing::internal::CaptureStdout();
  bool finished_in_time = false, aborted = false;
  run_on_context<int>([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // Ends by itself within the limit: nothing logged.
    auto quick = WorkerHandle::spawn(ex, []() -> asio::awaitable<void> { co_return; });
    co_await quick.shutdown("quick", 1s);
    finished_in_time = quick.finished();
    // Fails: logged with its error.
    auto failing = WorkerHandle::spawn(ex, []() -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    });
    co_await failing.shutdown("failing", 1s);
    // Hangs: aborted after the limit and awaited.
    auto stuck = WorkerHandle::spawn(ex, []() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);
    });
    co_await stuck.shutdown("stuck", 100ms);
    aborted = stuck.finished();
    co_return 0;
  });
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(finished_in_time);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(log.find("task=quick"), std::string::npos) << log;
  EXPECT_NE(log.find("mqtt task exited with error task=failing error=boom"), std::string::npos) << log;
  EXPECT_NE(log.find("mqtt task shutdown timed out; aborting task=stuck"), std::string::npos) << log;
}

}  // namespace
}  // namespace pelmora::connectors::mqtt::testing
