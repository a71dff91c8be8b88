#include "runtime/server/start.h"

#include <cstdio>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "handset/loader.h"
#include "http/address.h"
#include "http/router.h"
#include "http/server.h"
#include "logging/log.h"
#include "mqtt_broker/broker_process.h"
#include "runtime/log_target.h"
#include "runtime/notify.h"
#include "runtime/server/connectors.h"
#include "runtime/server/services.h"
#include "runtime/server/supervisor.h"
#include "runtime/server/until_exit.h"

namespace pelmora::runtime {

boost::asio::awaitable<Status> start_services(Args args, config::AppConfig cfg,
                                              boost::asio::thread_pool::executor_type blocking) {
  auto executor = co_await boost::asio::this_coro::executor;

  // Project model; immutable from here on, held by the core.
  std::string assets_dir = config::effective_assets_dir(cfg);
  auto project = handset::load_from_assets_dir(assets_dir);
  if (!project.ok()) co_return std::move(project).error();
  auto services = server::build_runtime_services(executor, blocking, cfg, std::move(project).value());
  if (!services.ok()) co_return std::move(services).error();

  auto addr = server::bind_addr(cfg);
  if (!addr.ok()) co_return std::move(addr).error();
  auto acceptor = http::bind_listener(executor, addr.value());
  if (!acceptor.ok()) co_return std::move(acceptor).error();

  server::TransportSupervisor connectors(executor);
  Status started = co_await server::start_connectors(services->core, connectors);
  if (!started.ok()) co_return started;

  auto broker = co_await mqtt_broker::spawn_embedded_mqtt_broker(args.embedded_mqtt_broker_port);
  if (!broker.ok()) {
    connectors.abort_all();
    co_return std::move(broker).error();
  }

  // Kept for the life of the process: once the handlers are in, a second
  // signal during shutdown must find them still there.
  static ShutdownSignals* signals = new ShutdownSignals(executor);
  signals->install();

  std::string line = server::startup_message(cfg, addr.value(), assets_dir) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  PLOG_INFO(kLogTarget, "listening http", logging::field("addr", http::format_socket_address(addr.value())));

  // Listeners bound and the broker child ready: the service manager may
  // now order what depends on us, and starts watching that we stay alive.
  const ServiceNotifier notifier = ServiceNotifier::from_environment();
  notifier.ready();
  boost::asio::co_spawn(executor, ServiceNotifier::keep_alive(notifier), boost::asio::detached);

  auto router = std::make_shared<const http::Router>(std::move(services->router));
  // Named, not a temporary in the call: g++ 12 destroys some temporaries
  // bound to coroutine parameters twice.
  std::function<boost::asio::awaitable<Status>()> http_run = [&acceptor, router]() {
    return http::serve(acceptor.value(), router);
  };
  Status result = co_await supervise_runtime_until_exit(std::move(http_run), *signals, connectors, &broker.value(), notifier);
  co_return result;
}

}  // namespace pelmora::runtime
