// The gateway's side of the broker child: starting the gateway's own
// executable in broker child mode, waiting for its ready file, watching for
// its exit and stopping it. The handle kills a child still running when it
// is dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace pelmora::mqtt_broker {

class ChildProcess;

// How the child is started. The defaults are the gateway's; tests point
// `executable` at a helper program.
struct ChildCommand {
  // Empty: the running executable itself.
  std::string executable;
  // Added to (or replacing entries of) the gateway's environment.
  std::vector<std::string> extra_env;
  std::chrono::milliseconds readiness_limit{5000};
  std::chrono::milliseconds stop_limit{2000};
};

class EmbeddedMqttBrokerProcess {
 public:
  EmbeddedMqttBrokerProcess(std::unique_ptr<ChildProcess> child, uint16_t ws_port, std::string ready_path,
                            std::chrono::milliseconds stop_limit);
  EmbeddedMqttBrokerProcess(EmbeddedMqttBrokerProcess&&) noexcept;
  EmbeddedMqttBrokerProcess& operator=(EmbeddedMqttBrokerProcess&&) noexcept;
  ~EmbeddedMqttBrokerProcess();  // kills the child when still running

  uint16_t ws_port() const { return ws_port_; }
  const std::string& ready_path() const { return ready_path_; }
  pid_t pid() const;

  // Resolves only once the child has exited, always with an error naming
  // the port and the exit status. Cancellation propagates.
  boost::asio::awaitable<Error> wait_exit();

  // Stops the child (SIGKILL, at most the stop limit); call once, after
  // wait_exit is no longer pending.
  boost::asio::awaitable<Status> shutdown();

 private:
  std::unique_ptr<ChildProcess> child_;
  uint16_t ws_port_ = 0;
  std::string ready_path_;
  std::chrono::milliseconds stop_limit_{2000};
};

// "pelmora-mqtt-broker-<pid>-<uuid4>.ready" in the system temporary directory.
std::string broker_ready_file_path();

// Starts the broker child for `port` and waits until it reports readiness;
// on failure the child is killed and the ready file removed.
boost::asio::awaitable<Result<EmbeddedMqttBrokerProcess>> spawn_embedded_mqtt_broker(uint16_t port,
                                                                                    ChildCommand command);
// The same with the gateway's own executable. (No default argument: g++ 12
// mishandles those on coroutines.)
boost::asio::awaitable<Result<EmbeddedMqttBrokerProcess>> spawn_embedded_mqtt_broker(uint16_t port);

}  // namespace pelmora::mqtt_broker
