// The gateway's side of the broker child: starting the gateway's own
// executable in broker child mode, waiting for its ready file, watching for
// its exit and stopping it. The handle kills a child still running when it
// is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace pelmora::mqtt_broker {

class ChildProcess;

class EmbeddedMqttBrokerProcess {
 public:
  EmbeddedMqttBrokerProcess(std::unique_ptr<ChildProcess> child, uint16_t ws_port, std::string ready_path);
  EmbeddedMqttBrokerProcess(EmbeddedMqttBrokerProcess&&) noexcept;
  EmbeddedMqttBrokerProcess& operator=(EmbeddedMqttBrokerProcess&&) noexcept;
  ~EmbeddedMqttBrokerProcess();  // kills the child when still running

  // Resolves only once the child has exited, always with an error naming
  // the port and the exit status. Cancellation propagates.
  boost::asio::awaitable<Error> wait_exit();

  // Stops the child (SIGKILL, at most 2 s); call once, after wait_exit is
  // no longer pending.
  boost::asio::awaitable<Status> shutdown();

 private:
  std::unique_ptr<ChildProcess> child_;
  uint16_t ws_port_ = 0;
  std::string ready_path_;
};

// "pelmora-mqtt-broker-<pid>-<uuid4>.ready" in the system temporary
// directory; the error is that of the random source.
Result<std::string> broker_ready_file_path();

// Starts the gateway's own executable as the broker child for `port` and
// waits until it reports readiness; on failure the child is killed and the
// ready file removed.
boost::asio::awaitable<Result<EmbeddedMqttBrokerProcess>> spawn_embedded_mqtt_broker(uint16_t port);

}  // namespace pelmora::mqtt_broker
