/*
 * Tests the MQTT event loop and the broker address lookup on their own, each on a fresh
 * single-threaded io_context. run_loop spawns run_eventloop for a connector without a broker and
 * returns the Error it ends with. The lookup tests spawn broker_addresses and check the addresses
 * it returns, or check that cancellation ends it.
 */
#include "connectors/mqtt/eventloop.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "broker_fixture.h"
#include "connectors/mqtt/resolve.h"

namespace pelmora::connectors::mqtt::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the event loop of a connector without broker to its end on a fresh
// single-threaded context.
Error run_loop(const MqttClientOptions& options) {
  asio::io_context ioc;
  MqttConnector c;
  c.prefix = "p";
  // The core shares the loop's context, so ioc.run serves both.
  c.core = std::make_shared<core::Core>(ioc.get_executor(), *pelmora::testing::command_model(), core::CoreOptions{});
  std::optional<Error> out;
  // Rethrowing makes an exception from the coroutine escape ioc.run and fail the test; otherwise
  // the handler stores the ending Error.
  asio::co_spawn(ioc, run_eventloop(c, options), [&](std::exception_ptr e, Error v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ioc.run();
  return std::move(*out);
}

TEST(MqttEventLoop, OwnConnectDeadlineAgainstASilentServer) {
  // Accepts TCP but never answers CONNECT.
  asio::io_context server_ctx;
  // Port 0 picks a free port. The kernel completes TCP connections into the backlog even though
  // accept is never called.
  asio::ip::tcp::acceptor acceptor(server_ctx, {asio::ip::make_address("127.0.0.1"), 0});

  MqttClientOptions o;
  o.client_id = "silent-test";
  o.host = "127.0.0.1";
  o.port = acceptor.local_endpoint().port();
  o.connect_timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  Error e = run_loop(o);
  auto took = std::chrono::steady_clock::now() - started;
  // The message carries the configured 300 ms, so the loop's own deadline fired and not a library
  // timeout.
  EXPECT_EQ(e.message(), "mqtt connection not accepted within 300 ms");
  EXPECT_LT(took, 5s);
}

TEST(MqttEventLoop, SetupFailuresAreErrors) {
  MqttClientOptions o;
  o.client_id = "";  // the client library refuses an empty id
  o.host = "127.0.0.1";
  o.port = free_port();
  Error e = run_loop(o);
  // rfind with position 0 is 0 only when the message starts with this prefix.
  EXPECT_EQ(e.message().rfind("create mqtt client", 0), 0u) << e.message();
}

TEST(MqttBrokerAddresses, LiteralsAsTheyAreNamesResolved) {
  struct Case {
    std::string host;
    std::vector<std::string> addresses;  // empty: any, at least one
  };
  const Case cases[] = {
      {"127.0.0.1", {"127.0.0.1"}},
      {"::1", {"::1"}},
      {"[::1]", {"::1"}},
      {"localhost", {}},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    std::optional<Result<std::vector<std::string>>> got;
    asio::co_spawn(ioc, broker_addresses(c.host, 1883), [&](std::exception_ptr e, Result<std::vector<std::string>> r) {
      if (e) std::rethrow_exception(e);
      got = std::move(r);
    });
    ioc.run();
    ASSERT_TRUE(got && got->ok()) << c.host;
    if (c.addresses.empty()) {
      EXPECT_FALSE(got->value().empty()) << c.host;
    } else {
      EXPECT_EQ(got->value(), c.addresses) << c.host;
    }
  }
}

TEST(MqttBrokerAddresses, CancellationDoesNotWaitForTheLookup) {
  asio::io_context ioc;
  asio::cancellation_signal cancel;
  bool ended = false, cancelled = false;
  // Spawning and cancelling in one posted handler means the lookup cannot complete before the
  // signal.
  asio::post(ioc, [&] {
    asio::co_spawn(ioc, broker_addresses("localhost", 1883),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) {
                     ended = true;
                     // The completion gets an exception when the lookup was cancelled and no
                     // result was produced.
                     cancelled = e != nullptr;
                   }));
    // The lookup's answer can only come after this handler.
    cancel.emit(asio::cancellation_type::terminal);
  });
  ioc.run();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace pelmora::connectors::mqtt::testing
