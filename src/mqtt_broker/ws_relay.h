// WsRelay: the broker's WebSocket side. Accepts MQTT-over-WebSocket clients
// (subprotocol "mqtt") on one TCP port and relays each one's bytes both ways
// over its own Unix-socket connection to mosquitto. Enforces what mosquitto
// does not on this path: a connection limit, a deadline for the client's
// first MQTT packet, and a pause between accepts. Runs on a single-threaded
// io_context; every call is made from that context's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace boost::asio {
class io_context;
}

namespace pelmora::mqtt_broker {

struct RelayOptions {
  std::string bind_address = "0.0.0.0";
  uint16_t port = 0;
  std::string unix_socket_path;
  size_t max_connections = 1000;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds accept_pause{1};
};

class WsRelay {
 public:
  WsRelay(boost::asio::io_context& ioc, RelayOptions options);
  ~WsRelay();
  WsRelay(const WsRelay&) = delete;
  WsRelay& operator=(const WsRelay&) = delete;

  // Opens the listening socket (close-on-exec).
  Status bind();
  // The bound port (after bind).
  uint16_t local_port() const;
  // Accepts until stop(): success when stopped, an error for a fatal accept
  // failure. Transient failures (net/listener.h: descriptor or memory
  // exhaustion, aborted connections) are logged as "websocket relay accept
  // failed; retrying" and retried after a short pause.
  boost::asio::awaitable<Status> serve();
  // Closes the listener and every relayed connection.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelmora::mqtt_broker
