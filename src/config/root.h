// RootConfig: the gateway configuration file exactly as read, every key
// optional (null counts as absent), unknown and repeated keys rejected.
// ConnectorEntry: one element of its "connectors" list, options unread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace pelmora::config {

struct ConnectorEntry {
  std::string id;
  std::string type;
  std::optional<bool> enabled;  // absent means enabled
  json::Json options;           // null when absent

  bool is_enabled() const { return enabled.value_or(true); }
};

struct RootConfig {
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  std::optional<std::string> static_dir;
  std::optional<std::string> assets_dir;
  std::optional<std::string> ws_path;
  std::optional<std::string> ws_paths;
  std::optional<std::string> passcode;
  std::optional<std::string> log_level;
  std::optional<bool> ws_secure;
  std::optional<bool> ws_secure_require;
  std::optional<std::string> identity_document_path;
  std::optional<std::string> device_key_path;
  std::optional<bool> enable_delta_batch;
  std::optional<uint64_t> delta_batch_ms;
  std::optional<bool> bypass_delta_filter;
  std::optional<uint64_t> heartbeat_interval_ms;
  std::optional<uint64_t> status_broadcast_interval_ms;
  std::optional<std::string> brain_id;
  std::optional<std::string> unauthorized_session_id;
  std::optional<std::string> authorized_session_id;
  std::optional<std::string> authorized_token;
  std::optional<std::string> embedded_mqtt_broker_password;
  std::optional<std::string> embedded_mqtt_broker_program;
  std::vector<ConnectorEntry> connectors;

  // Reads a parsed document; the error is the reader's message alone.
  static Result<RootConfig> from_json(const json::Json& v);
};

// Reads one element of "connectors".
Result<ConnectorEntry> connector_entry_from_json(const json::Json& v);

}  // namespace pelmora::config
