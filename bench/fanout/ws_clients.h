// The benchmark's WebSocket clients: a secure panel attached to a handset
// of the gateway, and an MQTT subscriber of mosquitto's WebSocket listener,
// plain or over TLS.
// Each records every value of the run it receives (see record.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "testing/panel_secure.h"
#include "fanout/record.h"

namespace fanout {

using pelmora::testing::DevicePublicKey;
using pelmora::testing::PanelSecure;

// The bytes of a frame read into `b`, without a copy.
inline std::string_view view_of(const boost::beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

struct PanelTarget {
  uint16_t port = 0;
  std::string path = "/ui-panel";
  std::string handset_id;
  DevicePublicKey device{};
  const std::atomic<bool>* closing = nullptr;  // set once the run closes its clients
};

// Connects, opens the secure session, attaches and waits for a pong; then
// ready, and opens every envelope until the socket ends.
boost::asio::awaitable<void> run_panel(PanelTarget target, const Schedule& schedule, ClientRecord& rec);

struct SubscriberTarget {
  uint16_t port = 0;
  std::string topic;
  std::string client_id;
  const std::atomic<bool>* closing = nullptr;
  // Set: WebSockets over TLS, a session of the subscriber's own from this
  // context (see tls.h); a resumed session fails the subscriber.
  boost::asio::ssl::context* tls = nullptr;
};

// Connects over WebSocket (subprotocol "mqtt"), subscribes at QoS 0; then
// ready, and reads every PUBLISH until the socket ends.
boost::asio::awaitable<void> run_subscriber(SubscriberTarget target, const Schedule& schedule, ClientRecord& rec);

}  // namespace fanout
