// RuntimeConfigLog: a read-only view of the effective configuration that
// renders it for the "config loaded" event. It knows whether a passcode is
// set but never holds a secret (passcode, token, broker password).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app.h"

namespace pelmora::runtime {

struct RuntimeConfigLog {
  std::string_view host;
  uint16_t port;
  std::string_view static_dir;
  std::optional<std::string_view> assets_dir;
  const std::vector<std::string>* ws_paths;
  bool passcode_set;
  std::string_view log_level;
  bool ws_secure_enabled;
  bool ws_secure_require;
  std::string_view identity_document_path;
  std::string_view device_key_path;
  bool enable_delta_batch;
  uint64_t delta_batch_ms;
  bool bypass_delta_filter;
  uint64_t heartbeat_interval_ms;
  uint64_t status_interval_ms;

  // Borrows from cfg, which must outlive the view.
  static RuntimeConfigLog from(const config::AppConfig& cfg);

  // `RuntimeConfigLog host="0.0.0.0" port=8080 ... assets_dir=none ws_paths=["/ui-panel","/ws"] ...`
  std::string render() const;
};

}  // namespace pelmora::runtime
