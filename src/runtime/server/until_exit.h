// The gateway's main wait and shutdown: whichever comes first of a connector
// task ending, the broker child exiting, the HTTP server ending or a
// shutdown signal ends the gateway; then connectors are aborted and the
// broker child stopped.
#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/error.h"

namespace pelmora::mqtt_broker {
class EmbeddedMqttBrokerProcess;
}

namespace pelmora::runtime {

namespace server {
class TransportSupervisor;
}
class ServiceNotifier;

// SIGTERM and SIGINT handling. Keep it alive until the process ends:
// destroying the last signal set restores the default action, and a second
// signal during shutdown must not kill us.
class ShutdownSignals {
 public:
  explicit ShutdownSignals(boost::asio::any_io_executor executor) : set_(executor) {}

  // Installs both handlers once; a signal that arrives before wait() is kept
  // for it. Start-up calls this just before it announces readiness, so a
  // supervisor that signals on the start-up line always gets an orderly stop.
  void install();

  // Success when SIGTERM or SIGINT arrives; the install error otherwise.
  boost::asio::awaitable<Status> wait();

 private:
  boost::asio::signal_set set_;
  bool installed_ = false;
  Status install_result_ = Status::success();
};

// Runs until the first of the four events and returns its outcome: success
// after a signal, the error that ended the gateway otherwise. `http_run`
// serves the merged router on the bound listener; `broker` may be null.
// `notifier` hears STOPPING=1 as soon as the shutdown begins.
boost::asio::awaitable<Status> supervise_runtime_until_exit(std::function<boost::asio::awaitable<Status>()> http_run,
                                                            ShutdownSignals& signals,
                                                            server::TransportSupervisor& connectors,
                                                            mqtt_broker::EmbeddedMqttBrokerProcess* broker,
                                                            const ServiceNotifier& notifier);

}  // namespace pelmora::runtime
