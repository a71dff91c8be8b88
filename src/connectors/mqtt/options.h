// The settings of one broker connection's client, derived from the
// connector: identity, address, keep-alive, session flag, credentials and
// the packet and in-flight limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pelmora::connectors::mqtt {

struct MqttConnector;

struct MqttClientOptions {
  static constexpr size_t kMaxPacketSize = 10240;
  static constexpr int kMaxInflight = 100;
  // A mosquitto broker drops, unannounced, the QoS 2 publishes of a 3.1.1
  // client beyond its own window (20 by default): keep within it.
  static constexpr int kMaxInflightExactlyOnce = 20;

  std::string client_id;
  std::string host;
  uint16_t port = 0;
  // Seconds; within what the client library accepts (5 to 65535).
  int keep_alive_sec = 30;
  bool clean_session = true;
  // Sent only with a user name; an absent password is sent as empty text.
  std::optional<std::string> username;
  std::optional<std::string> password;
  size_t max_incoming_packet = kMaxPacketSize;
  size_t max_outgoing_packet = kMaxPacketSize;
  int max_inflight = kMaxInflight;
  // From the start of the attempt until the broker accepts the connection.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
};

// Keep-alive max(1, configured) seconds, raised to the library's floor of
// 5 s and capped at the protocol's 65535 s.
int client_keep_alive(uint64_t configured_sec);

// The connector's settings as client options (MqttConnector::mqtt_options).
MqttClientOptions mqtt_options(const MqttConnector& connector);

}  // namespace pelmora::connectors::mqtt
