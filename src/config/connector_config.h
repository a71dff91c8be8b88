// Connector entries turned into validated connector settings with every
// default filled in: TcpOptions / MqttOptionsConf are the "options" objects
// of the two types, ConnectorConfig one validated enabled entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "config/root.h"

namespace pelmora::config {

struct TcpOptions {
  std::string host = "0.0.0.0";
  uint16_t port = 5580;
  uint64_t session_ttl_sec = 120;
  // Resumable sessions the connector keeps at most; at least 1.
  uint64_t max_sessions = 4096;

  // The value must be an object with known keys only; null keys are absent.
  static Result<TcpOptions> from_json(const json::Json& v);
};

struct MqttOptionsConf {
  std::string host = "127.0.0.1";
  uint16_t port = 1883;
  std::string prefix = "pelmora";
  std::string client_id;  // "pelmora-" + a fresh random UUID when absent
  uint8_t qos = 1;        // a configured value above 2 is stored as 2
  bool retain = false;
  uint64_t keep_alive_sec = 30;
  bool clean_session = true;
  std::optional<std::string> username;
  std::optional<std::string> password;

  static Result<MqttOptionsConf> from_json(const json::Json& v);
};

struct TcpConnectorConfig {
  std::string id;
  std::string host;
  uint16_t port = 0;
  uint64_t session_ttl_sec = 0;
  uint64_t max_sessions = 0;
};

struct MqttConnectorConfig {
  std::string id;
  std::string host;
  uint16_t port = 0;
  std::string prefix;
  std::string client_id;
  uint8_t qos = 1;
  bool retain = false;
  uint64_t keep_alive_sec = 0;
  bool clean_session = true;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

using ConnectorConfig = std::variant<TcpConnectorConfig, MqttConnectorConfig>;

// Validates one entry (callers pass enabled ones; "enabled" is not looked at).
Result<ConnectorConfig> connector_from_entry(ConnectorEntry entry);

// Enabled entries of a list, in order; the first failure unchanged.
Result<std::vector<ConnectorConfig>> try_load_connectors_from_config(std::vector<ConnectorEntry> entries);

// Locates and reads the gateway configuration file again and returns one
// validated connector per enabled entry (empty without a file).
Result<std::vector<ConnectorConfig>> load_connectors_from_config();

// Success, or the error of the first enabled entry that fails.
Status validate_connector_entries(const std::vector<ConnectorEntry>& entries);

// The admin service's check of a whole replacement document.
Result<RootConfig> validate_root_config_value(const json::Json& v);

}  // namespace pelmora::config
