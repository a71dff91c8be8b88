// MqttConnector: one controller connector that is a client of an external
// MQTT 3.1.1 broker. It takes commands from "{prefix}/cmd" and
// "{prefix}/ui/{name}/cmd" and publishes every ui.event document to
// "{prefix}/ui/{name}/event". Read-only once built; start() runs one broker
// connection after another, on the gateway's one executor, and reconnects
// after each failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/json.h"
#include "config/connector_config.h"
#include "connectors/mqtt/options.h"
#include "core/core.h"

namespace pelmora::connectors::mqtt {

enum class QoS : uint8_t { kAtMostOnce = 0, kAtLeastOnce = 1, kExactlyOnce = 2 };

// 0 is at most once, 2 exactly once, anything else at least once.
QoS qos_from_level(uint8_t level);

struct MqttConnector {
  static constexpr std::chrono::milliseconds kFirstBackoff{500};
  static constexpr std::chrono::milliseconds kMaxBackoff{30000};

  uint64_t keep_alive_sec = 30;
  std::string host;
  std::string prefix;
  std::string client_id;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::shared_ptr<core::Core> core;
  uint16_t port = 1883;
  bool retain = false;
  bool clean_session = true;
  QoS qos = QoS::kAtLeastOnce;

  // Copies the entry's settings; connects nothing.
  static MqttConnector from_config(const config::MqttConnectorConfig& cfg, std::shared_ptr<core::Core> core);

  // The connector's supervised task: connections one after the other, with
  // a pause of 500 ms doubling up to 30 s (never reset) after each failure.
  // Does not return while it runs; terminal cancellation through its slot
  // ends it at its next wait.
  static boost::asio::awaitable<Status> start(MqttConnector self);

  // One broker connection from client creation to teardown; always ends
  // with the error that ended it.
  static boost::asio::awaitable<Error> run_once(const MqttConnector& self);

  // The client settings of one connection.
  MqttClientOptions mqtt_options() const;

  // Applies one decoded command through the core; no result, no failure.
  void process_inbound_command(json::Json command) const;
};

// The pause after `backoff`: doubled, at most kMaxBackoff.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff);

}  // namespace pelmora::connectors::mqtt
