// The broker thread: writes mosquitto's private configuration, starts
// mosquitto and waits on it for its whole life (mosquitto's parent-death
// signal is tied to this thread), and serves the WebSocket relay once
// mosquitto accepts on its Unix socket. Its end result goes to a ResultSlot.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "common/error.h"
#include "mqtt_broker/broker_options.h"
#include "mqtt_broker/result_slot.h"

namespace pelmora::mqtt_broker {

// Shared between the broker thread and whoever waits for it.
class BrokerControl {
 public:
  // True once the WebSocket listener is bound.
  bool listening() const { return listening_.load(); }
  // The bound WebSocket port (0 before).
  uint16_t bound_port() const { return bound_port_.load(); }
  // Ends the broker (mosquitto is killed); its result still arrives.
  void request_stop();

  // Broker thread side.
  void set_listening(uint16_t port) {
    bound_port_.store(port);
    listening_.store(true);
  }
  // Installs (or clears, when empty) the way to stop, which must only post;
  // runs it at once when a stop was already requested.
  void set_stopper(std::function<void()> stopper);

 private:
  std::atomic<bool> listening_{false};
  std::atomic<uint16_t> bound_port_{0};
  std::mutex mu_;
  bool stop_requested_ = false;
  std::function<void()> stopper_;
};

// Starts the thread "pelmora-mqtt-broker" (detached). Its error is "spawn
// pelmora-mqtt-broker thread" around the system error.
Status spawn_broker_thread(BrokerOptions options, std::shared_ptr<BrokerControl> control,
                           std::shared_ptr<ResultSlot> slot);

// The broker's whole life on the calling thread (what the thread runs).
Status run_broker(const BrokerOptions& options, BrokerControl& control);

}  // namespace pelmora::mqtt_broker
