// AppConfig: the effective configuration of pelmora-server, built once at
// start (defaults, file, environment, command line) and then copied into
// every service that needs it; never shared or changed afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace pelmora::config {

struct AppConfig {
  std::string host = "0.0.0.0";
  uint16_t port = 8080;
  std::string static_dir = "/opt/Project/WWW";
  std::optional<std::string> assets_dir;
  std::vector<std::string> ws_paths = {"/ui-panel", "/ws", "/ui", "/web-client"};
  std::optional<std::string> passcode;
  std::string log_level = "error";
  bool ws_secure_enabled = false;
  bool ws_secure_require = false;
  std::string identity_document_path = "/var/lib/pelmora/identity.json";
  std::string device_key_path = "/var/lib/pelmora/device.key";
  bool enable_delta_batch = true;
  uint64_t delta_batch_ms = 5;
  bool bypass_delta_filter = false;
  uint64_t heartbeat_interval_ms = 30000;
  uint64_t status_interval_ms = 10000;
  std::string brain_id = "c4e7a1b8-2d93-16f0-b8e2-7a91d04c3f65";
  std::string unauthorized_session_id = "7e3b9c21-4f07-12ad-93e6-5c8a0b7d2e14";
  std::string authorized_session_id = "5a2d8e63-b19f-14c7-a05d-e3f96c41b728";
  std::string authorized_token = kDefaultAuthorizedToken;
  // Password of the embedded broker's one account ("manager").
  std::string embedded_mqtt_broker_password = kDefaultBrokerPassword;
  // The MQTT engine behind the embedded WebSocket broker.
  std::string embedded_mqtt_broker_program = "/usr/sbin/mosquitto";
  // Canned answers for panel requests, keyed by request type.
  std::map<std::string, json::Json, std::less<>> brain_data;

  static const char* const kDefaultAuthorizedToken;
  static const char* const kDefaultBrokerPassword;

  // The defaults, with brain_data built from the default brain settings.
  static AppConfig defaults();

  // Rebuilds brain_data from the current brain settings.
  void rebuild_brain_data();

  // The canned answer for a request type; "passcode_auth_msg" is gated by
  // the passcode (compared in constant time).
  std::optional<json::Json> brain_data_response(std::string_view request_type,
                                                const std::optional<std::string>& supplied) const;
};

// The four canned brain answers built from the brain settings.
std::map<std::string, json::Json, std::less<>> default_brain_data(const AppConfig& cfg);

}  // namespace pelmora::config

namespace pelmora::config {

// The directory holding the panel project: the assets directory when set
// (even empty), else the static directory.
inline std::string effective_assets_dir(const AppConfig& cfg) { return cfg.assets_dir.value_or(cfg.static_dir); }

}  // namespace pelmora::config
