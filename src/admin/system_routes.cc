/*
 * Serves the admin info and restart routes. info reads the gateway configuration file on the
 * blocking pool and reduces it to a summary object with a fixed key order. It then splices that
 * already serialised text into a hand-built JSON body with the version and paths. A file that
 * cannot be read or parsed is logged and answered with "server_config": null plus a
 * server_config_error message, not with an error status. restart_services runs the configured
 * restart command, else a built-in systemctl one, and returns any failure as the route result.
 */
#include "admin/system_routes.h"

#include <optional>
#include <string>

#include "admin/json_reply.h"
#include "admin/log_target.h"
#include "admin/restart_runner.h"
#include "common/file.h"
#include "common/json.h"
#include "logging/log.h"

namespace pelmora::admin {

namespace {

// The summary object's text (fixed key order) or nothing, and the error
// text of the info answer when the file cannot be read or parsed.
struct ServerConfigSummary {
  std::optional<std::string> summary_json;
  std::optional<std::string> error;
};

std::string server_config_summary_text(const json::Json& root) {
  OrderedFields fields;
  if (root.is_object()) {
    // The port is kept only as an integer in 0..65535; signed and unsigned values are read in
    // their own type so neither wraps. Example: 70000 or -1 is dropped without a report.
    if (auto it = root.find("port"); it != root.end() && (it->is_number_unsigned() || it->is_number_integer())) {
      bool ok = it->is_number_unsigned() ? it->get<uint64_t>() <= 65535
                                         : (it->get<int64_t>() >= 0 && it->get<int64_t>() <= 65535);
      if (ok) fields.emplace_back("port", *it);
    }
    // Each key is copied only when it holds a string; other types are left out silently.
    for (std::string_view key : {"staticDir", "assetsDir", "logLevel"}) {
      if (auto it = root.find(key); it != root.end() && it->is_string()) fields.emplace_back(key, *it);
    }
    if (auto it = root.find("wsSecure"); it != root.end() && it->is_boolean()) fields.emplace_back("wsSecure", *it);
  }
  // connectorsCount is always present, 0 when the root is not an object or connectors is missing
  // or not an array.
  uint64_t count = 0;
  if (root.is_object()) {
    if (auto it = root.find("connectors"); it != root.end() && it->is_array()) count = it->size();
  }
  fields.emplace_back("connectorsCount", json::Json(count));
  return ordered_object_text(fields);
}

ServerConfigSummary load_server_config_summary(const std::string& config_path) {
  // Reading is capped at file::kSettingsLimit, with the utf8 option set.
  auto text = file::read_all(config_path, file::kSettingsLimit, {.utf8 = true});
  if (!text.ok()) {
    PLOG_ERROR(kSystemTarget, "failed to read runtime config for /admin/info", logging::field("config_path", config_path),
               logging::field("error", text.error().message()));
    return {std::nullopt, "configuration file not loadable"};
  }
  // Duplicate keys are not rejected, so such a file still gets a summary.
  auto value = json::parse(*text, {.reject_duplicate_keys = false});
  if (!value.ok()) {
    PLOG_ERROR(kSystemTarget, "failed to parse runtime config for /admin/info",
               logging::field("config_path", config_path), logging::field("error", value.error().message()));
    return {std::nullopt, "configuration file not parseable"};
  }
  return {server_config_summary_text(*value), std::nullopt};
}

}  // namespace

boost::asio::awaitable<http::Response> info(AppState state) {
  // The lambda captures cfg by reference, which holds because this coroutine frame, with its copy
  // of state, outlives the awaited pool call.
  const AdminConfig& cfg = *state.config;
  ServerConfigSummary s =
      co_await on_pool(state.pools->blocking, [&] { return load_server_config_summary(cfg.config_path); });
  // The summary is already text in its fixed key order; splice it in.
  std::string body = "{\"version\":" + json::dump(json::Json(std::string(kAdminVersion))) +
                     ",\"project_dir\":" + json::dump(json::Json(cfg.project_dir)) +
                     ",\"config_path\":" + json::dump(json::Json(cfg.config_path)) +
                     ",\"server_config\":" + s.summary_json.value_or("null");
  // The error key follows only a failed load, when server_config is null.
  if (s.error) body += ",\"server_config_error\":" + json::dump(json::Json(*s.error));
  body += "}";
  co_return json_text_response(http::HttpStatus::ok, std::move(body));
}

boost::asio::awaitable<RouteResult> restart_services(AppState state, std::chrono::milliseconds limit) {
  // A configured restart_command replaces the built-in systemctl command entirely, so cmd always
  // holds a value here.
  std::optional<RestartCommand> cmd =
      state.config->restart_command.value_or(RestartCommand{"systemctl", {"restart", "pelmora-server"}});
  auto failure = co_await run_configured_restart(*state.pools, std::move(cmd), limit);
  // A failure already holds the route's error result and is returned unchanged.
  if (failure) co_return std::move(*failure);
  co_return message_response("services restart completed");
}

}  // namespace pelmora::admin
