/*
 * Runs the gateway's main wait. Connector exits, the broker child's exit, the HTTP server and the
 * shutdown signals run as four coroutines in a parallel group, and the first one to complete
 * decides the result. The group cancels the other three. Then the notifier sends STOPPING=1, the
 * connectors are aborted and the broker child is shut down, with a failure there only logged. An
 * exception escaping any of the four coroutines becomes an Error.
 */
#include "runtime/server/until_exit.h"

#include <csignal>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "mqtt_broker/broker_process.h"
#include "runtime/log_target.h"
#include "runtime/notify.h"
#include "runtime/server/supervisor.h"

namespace pelmora::runtime {

namespace asio = boost::asio;

namespace {

Error system_error(const boost::system::error_code& ec) {
  // System and generic codes go through from_errno with their errno value; codes of any other
  // category keep only their message text.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return Error::from_errno(ec.value());
  return Error(ec.message());
}

// Without a broker child this event never fires.
asio::awaitable<Error> broker_exit(mqtt_broker::EmbeddedMqttBrokerProcess* broker) {
  if (broker) co_return co_await broker->wait_exit();
  // A timer set to time_point::max never expires, so this wait ends only when the group cancels
  // it, which throws; the return below is never reached.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
  co_return Error("unreachable");
}

asio::awaitable<Error> http_server(std::function<asio::awaitable<Status>()> run) {
  Status st = co_await run();
  // A clean return of the HTTP server still ends the gateway, as an error.
  if (st.ok()) co_return Error("http server exited unexpectedly");
  co_return std::move(st).error().context("http server failed");
}

Error from_exception(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return system_error(e.code());
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown failure");
  }
}

}  // namespace

void ShutdownSignals::install() {
  // The flag turns the call from wait() into a no-op once start-up has installed the handlers.
  if (installed_) return;
  installed_ = true;
  boost::system::error_code ec;
  set_.add(SIGTERM, ec);
  if (ec) {
    // A failed SIGTERM add leaves SIGINT unadded; the error is stored for wait() to return rather
    // than raised here.
    install_result_ = system_error(ec).context("install SIGTERM handler");
    return;
  }
  set_.add(SIGINT, ec);
  if (ec) install_result_ = system_error(ec).context("listen for Ctrl-C shutdown signal");
}

asio::awaitable<Status> ShutdownSignals::wait() {
  install();
  // After an install error the signal branch completes at once, so the gateway ends with that
  // error right after start-up.
  if (!install_result_.ok()) co_return install_result_;
  co_await set_.async_wait(asio::use_awaitable);
  co_return Status::success();
}

asio::awaitable<Status> supervise_runtime_until_exit(std::function<asio::awaitable<Status>()> http_run,
                                                     ShutdownSignals& signals, server::TransportSupervisor& connectors,
                                                     mqtt_broker::EmbeddedMqttBrokerProcess* broker,
                                                     const ServiceNotifier& notifier) {
  auto ex = co_await asio::this_coro::executor;
  // The group cancels the other three once one completes and waits for
  // them, so nothing of the wait outlives this frame.
  auto [order, e_conn, r_conn, e_broker, r_broker, e_http, r_http, e_sig, r_sig] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, connectors.wait_for_exit(), asio::deferred),
          asio::co_spawn(ex, broker_exit(broker), asio::deferred),
          asio::co_spawn(ex, http_server(std::move(http_run)), asio::deferred),
          asio::co_spawn(ex, signals.wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  Status result;
  // order[0] is the index of the first operation to complete, in the order given to
  // make_parallel_group: 0 connectors, 1 broker, 2 HTTP, 3 signals.
  switch (order[0]) {
    case 0: result = e_conn ? from_exception(e_conn) : std::move(r_conn); break;
    case 1: result = e_broker ? from_exception(e_broker) : std::move(r_broker); break;
    // Only the HTTP branch adds context to an exception, matching the context http_server adds to
    // an error it returns.
    case 2: result = e_http ? from_exception(e_http).context("http server failed") : std::move(r_http); break;
    default: result = e_sig ? from_exception(e_sig) : std::move(r_sig); break;
  }

  // STOPPING=1 goes out before the connectors and the broker child are torn down.
  notifier.stopping();
  connectors.abort_all();
  if (broker) {
    // A broker shutdown failure does not replace the result, so the exit status still reflects the
    // event that ended the gateway.
    Status st = co_await broker->shutdown();
    if (!st.ok())
      PLOG_WARN(kLogTarget, "embedded mqtt broker shutdown failed", logging::field("error", st.error().message()));
  }
  co_return result;
}

}  // namespace pelmora::runtime
