// The system routes: GET info (version, paths and a summary of the
// gateway configuration file) and POST restart (the configured restart
// command, else the built-in one).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "admin/app_error.h"
#include "admin/app_state.h"
#include "common/json.h"

namespace pelmora::admin {

inline constexpr std::string_view kAdminVersion = "0.2.2";

// The summary object's text (fixed key order) or nothing, and the error
// text of the info answer when the file cannot be read or parsed.
struct ServerConfigSummary {
  std::optional<std::string> summary_json;
  std::optional<std::string> error;
};
ServerConfigSummary load_server_config_summary(const std::string& config_path);

// The summary of a parsed value, as compact JSON text.
std::string server_config_summary_text(const json::Json& root);

http::Response info(const AppState& state);

// A coroutine: pass named values.
boost::asio::awaitable<RouteResult> restart_services(AppState state, std::chrono::milliseconds limit);

}  // namespace pelmora::admin
