#include "mqtt_broker/broker_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "config/app.h"
#include "logging/log.h"
#include "mqtt_broker/broker_thread.h"
#include "mqtt_broker/log_target.h"
#include "mqtt_broker/private_dir.h"
#include "mqtt_broker/result_slot.h"

namespace pelmora::mqtt_broker {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The broker ended before it was ready.
Error broker_startup_exit_result(const ResultSlot& slot) {
  if (slot.state() == ResultSlot::State::kAbandoned) {
    return Error("embedded mqtt broker thread terminated before readiness without reporting a result");
  }
  Status r = slot.result();
  if (r.ok()) return Error("embedded mqtt broker stopped before readiness");
  return std::move(r).error().context("embedded mqtt broker failed before readiness");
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

// Waits on a strand for the slot to leave kPending, until `until`.
// The slot's waker cancels `wake` on the same strand, so a result that
// arrives between the check and the wait is never missed.
asio::awaitable<bool> wait_slot(const ResultSlot& slot, asio::steady_timer& wake, Clock::time_point until) {
  while (true) {
    if (slot.state() != ResultSlot::State::kPending) co_return true;
    if (Clock::now() >= until) co_return false;
    wake.expires_at(until);
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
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

asio::awaitable<Status> wait_for_broker_readiness(const BrokerOptions& options, const BrokerControl& control,
                                                 const ResultSlot& slot, asio::steady_timer& wake) {
  const auto deadline = Clock::now() + options.readiness_limit;
  while (true) {
    auto pause_end = std::min(Clock::now() + 20ms, deadline);
    if (co_await wait_slot(slot, wake, pause_end)) co_return broker_startup_exit_result(slot);
    if (Clock::now() >= deadline) {
      co_return Error("embedded mqtt broker did not accept websocket TCP connections on port " +
                      std::to_string(options.port) + " within " + render_limit(options.readiness_limit));
    }
    // Only our own listener counts: another process holding the port would
    // otherwise pass for the broker.
    if (!control.listening()) continue;
    if (!co_await probe_port(control.bound_port())) continue;
    if (co_await wait_slot(slot, wake, Clock::now() + 100ms)) co_return broker_startup_exit_result(slot);
    co_return Status::success();
  }
}

asio::awaitable<Status> run_on_strand(BrokerOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<ResultSlot>();
  auto control = std::make_shared<BrokerControl>();
  auto wake = std::make_shared<asio::steady_timer>(ex);
  slot->set_waker([ex, wake] { asio::post(ex, [wake] { wake->cancel(); }); });
  struct ClearWaker {
    ResultSlot& slot;
    ~ClearWaker() { slot.set_waker({}); }
  } clear{*slot};

  if (auto st = spawn_broker_thread(options, control, slot); !st) co_return st;

  auto ready = co_await wait_for_broker_readiness(options, *control, *slot, *wake);
  if (!ready.ok()) {
    // Stop the broker so mosquitto and the private directory go with it.
    control->request_stop();
    co_await wait_slot(*slot, *wake, Clock::now() + 5s);
    co_return ready;
  }
  PLOG_DEBUG(kLogTarget, "embedded mqtt broker ready", logging::field("ws_port", options.port));

  if (options.ready_file) {
    if (auto st = write_ready_file(*options.ready_file); !st) {
      control->request_stop();
      co_await wait_slot(*slot, *wake, Clock::now() + 5s);
      co_return st;
    }
  }

  co_await wait_slot(*slot, *wake, Clock::time_point::max());
  if (slot->state() == ResultSlot::State::kAbandoned) {
    co_return Error("embedded mqtt broker thread terminated without reporting a result");
  }
  co_return slot->result();
}

}  // namespace

std::string render_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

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

asio::awaitable<Status> run_mqtt_broker(BrokerOptions options) {
  // One strand for the wait, so the broker thread's wake-ups are ordered
  // with it whatever executor the caller runs on.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_on_strand(std::move(options)), asio::use_awaitable);
}

asio::awaitable<Status> run_mqtt_broker(uint16_t port, const config::AppConfig& cfg) {
  // A named value: g++ 12 may destroy a temporary passed to a coroutine twice.
  BrokerOptions options = broker_options_from(port, cfg);
  co_return co_await run_mqtt_broker(std::move(options));
}

}  // namespace pelmora::mqtt_broker
