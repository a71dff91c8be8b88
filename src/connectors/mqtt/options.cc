/*
 * Builds the client options of one broker connection from the connector's settings, bounding
 * keep-alive and picking the in-flight limit by QoS.
 */
#include "connectors/mqtt/options.h"

#include <algorithm>

#include "connectors/mqtt/connector.h"

namespace pelmora::connectors::mqtt {

int client_keep_alive(uint64_t configured_sec) {
  // Worked values: 0 gives 1 and then 5, 30 stays 30, and 70000 becomes 65535.
  uint64_t k = std::max<uint64_t>(1, configured_sec);
  // libmosquitto refuses 1 to 4 (and the wire field is 16 bits).
  k = std::clamp<uint64_t>(k, 5, 65535);
  return static_cast<int>(k);
}

MqttClientOptions mqtt_options(const MqttConnector& c) {
  MqttClientOptions o;
  o.client_id = c.client_id;
  o.host = c.host;
  o.port = c.port;
  o.keep_alive_sec = client_keep_alive(c.keep_alive_sec);
  o.clean_session = c.clean_session;
  // Exactly-once uses the smaller window of 20; any other QoS uses 100.
  o.max_inflight =
      c.qos == QoS::kExactlyOnce ? MqttClientOptions::kMaxInflightExactlyOnce : MqttClientOptions::kMaxInflight;
  if (c.username) {
    o.username = *c.username;
    // A password is set only with a user name, and an absent one becomes empty text.
    o.password = c.password.value_or(std::string());
  }
  return o;
}

MqttClientOptions MqttConnector::mqtt_options() const { return mqtt::mqtt_options(*this); }

}  // namespace pelmora::connectors::mqtt
