#include "mqtt_broker/broker_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "config/app.h"
#include "logging/log.h"
#include "mqtt_broker/broker_thread.h"
#include "mqtt_broker/broker_watch.h"
#include "mqtt_broker/log_target.h"
#include "mqtt_broker/private_dir.h"

namespace pelmora::mqtt_broker {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string render_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

namespace {

constexpr std::chrono::milliseconds kPortReadyLimit{5000};

// The broker ended before it was ready.
Error broker_startup_exit_result(BrokerWatch& watch) {
  const auto& result = watch.result();
  if (!result) {
    return Error("embedded mqtt broker thread terminated before readiness without reporting a result");
  }
  if (result->ok()) return Error("embedded mqtt broker stopped before readiness");
  return result->error().context("embedded mqtt broker failed before readiness");
}

Status write_ready_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno(errno).context("write embedded mqtt broker readiness file");
  static constexpr char kReady[] = "ready\n";
  ssize_t n;
  do {
    n = ::write(fd, kReady, sizeof kReady - 1);
  } while (n < 0 && errno == EINTR);
  int err = n < 0 ? errno : 0;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return Error::from_errno(err).context("write embedded mqtt broker readiness file");
  if (n != static_cast<ssize_t>(sizeof kReady - 1)) {
    return Error("short write").context("write embedded mqtt broker readiness file");
  }
  return Status::success();
}

// Connects to 127.0.0.1:port, giving up after 100 ms.
asio::awaitable<bool> probe_port(uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer limit(ex, 100ms);
  auto first = co_await (socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::as_tuple(asio::use_awaitable)) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() != 0) co_return false;
  auto [ec] = std::get<0>(first);
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return !ec;
}

asio::awaitable<Status> wait_for_broker_readiness(uint16_t port, BrokerWatch& watch) {
  const auto deadline = Clock::now() + kPortReadyLimit;
  while (true) {
    if (co_await watch.take_reports(std::min(Clock::now() + 20ms, deadline))) {
      co_return broker_startup_exit_result(watch);
    }
    if (Clock::now() >= deadline) {
      co_return Error("embedded mqtt broker did not accept websocket TCP connections on port " +
                      std::to_string(port) + " within " + render_limit(kPortReadyLimit));
    }
    // Only our own listener counts: another process holding the port would
    // otherwise pass for the broker.
    auto listening = watch.port();
    if (!listening) continue;
    if (!co_await probe_port(*listening)) continue;
    if (co_await watch.take_reports(Clock::now() + 100ms)) co_return broker_startup_exit_result(watch);
    co_return Status::success();
  }
}

// Stops the broker so that mosquitto and the private directory go with it;
// waits for its end, but not long.
asio::awaitable<void> stop_broker(BrokerThread& thread, BrokerWatch& watch) {
  thread.stop();
  co_await watch.take_reports(Clock::now() + 5s);
}

// The options from the configuration and the environment.
BrokerOptions broker_options_from(uint16_t port, const config::AppConfig& cfg) {
  BrokerOptions options;
  options.port = port;
  options.password = cfg.embedded_mqtt_broker_password;
  options.program = cfg.embedded_mqtt_broker_program;
  if (const char* ready = ::getenv(kReadyFileEnv)) {
    options.ready_file = ready;
    // Named after the ready file, so the gateway can remove it after
    // killing this process.
    if (*ready != '\0') options.private_dir = private_dir_for_ready_file(ready);
  }
  return options;
}

asio::awaitable<Status> run_broker_child(BrokerOptions options) {
  const uint16_t port = options.port;
  const std::optional<std::string> ready_file = options.ready_file;
  auto thread = spawn_broker_thread(std::move(options));
  if (!thread.ok()) co_return std::move(thread).error();
  BrokerWatch watch(thread.value().reports(), co_await asio::this_coro::executor);

  auto ready = co_await wait_for_broker_readiness(port, watch);
  if (!ready.ok()) {
    co_await stop_broker(thread.value(), watch);
    co_return ready;
  }
  PLOG_DEBUG(kLogTarget, "embedded mqtt broker ready", logging::field("ws_port", port));

  if (ready_file) {
    if (auto st = write_ready_file(*ready_file); !st) {
      co_await stop_broker(thread.value(), watch);
      co_return st;
    }
  }

  // Without a time limit only a cancellation ends the wait early; it
  // propagates.
  if (!co_await watch.take_reports(Clock::time_point::max())) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (!watch.result()) co_return Error("embedded mqtt broker thread terminated without reporting a result");
  co_return std::move(*watch.result());
}

}  // namespace

asio::awaitable<Status> run_mqtt_broker(BrokerOptions options) {
  // The watch's receive completes beside every wait here: on a strand, the
  // two never race whatever threads run the caller's executor.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_broker_child(std::move(options)), asio::use_awaitable);
}

asio::awaitable<Status> run_mqtt_broker(uint16_t port, const config::AppConfig& cfg) {
  // A named value: g++ 12 may destroy a temporary passed to a coroutine twice.
  BrokerOptions options = broker_options_from(port, cfg);
  co_return co_await run_mqtt_broker(std::move(options));
}

}  // namespace pelmora::mqtt_broker
