// The broker thread "pelmora-mqtt-broker": writes mosquitto's private
// configuration, starts mosquitto and waits on it for its whole life
// (mosquitto's parent-death signal is tied to this thread), and serves the
// WebSocket relay once mosquitto accepts on its Unix socket. The thread
// runs an io_context of its own; it reports through a channel, and a stop
// request is posted onto its io_context.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/error.h"
#include "mqtt_broker/broker_options.h"

namespace pelmora::mqtt_broker {

// The relay's WebSocket listener is bound, on this port.
struct BrokerListening {
  uint16_t port = 0;
};

// What the broker thread reports, in this order: BrokerListening (unless
// it fails before), then its end result, the last report.
using BrokerReport = std::variant<BrokerListening, Status>;
// Lives on the broker's io_context: receive with a handler bound to the
// receiver's own executor (awaitables are), never with a bare one. Nor
// cancel a waiting receive while reports still matter (broker_watch.h).
using BrokerReports =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, BrokerReport)>;

// The waiting side's handle of the (detached) thread. Dropping it leaves
// the broker running.
class BrokerThread {
 public:
  BrokerReports& reports();

  // Ends the broker (mosquitto is killed); the end result still arrives.
  // From any thread, any number of times.
  void stop();

  struct Shared;
  explicit BrokerThread(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts the thread. Its error is "spawn pelmora-mqtt-broker thread"
// around the system error.
Result<BrokerThread> spawn_broker_thread(BrokerOptions options);

}  // namespace pelmora::mqtt_broker
