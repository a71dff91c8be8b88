// The configuration routes: read and replace the gateway's configuration
// file (checked with the gateway's own rules, installed beside a backup,
// restart, then commit or rollback), show the effective admin settings,
// and store a new admin secret for the next start.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "admin/app_error.h"
#include "admin/client_presence.h"
#include "admin/app_state.h"
#include "common/json.h"

namespace pelmora::admin {

// "read json file {path}" / "parse json file {path}" around the cause.
Result<json::Json> read_json_value(const std::string& path);
// An empty object when the file has no metadata; "{path} must contain a
// JSON object" for another value.
Result<json::Json> read_json_object_or_default(const std::string& path);

RouteResult get_config(const AppState& state);
http::Response get_admin_config(const AppState& state);

// The "admin_secret" of an update body: nothing for a wrongly shaped body,
// else the optional secret (null and absent alike).
std::optional<std::optional<std::string>> admin_config_update_from_json(std::string_view body);

// Coroutines: pass named values; `client` must outlive the call. The
// install, restart and commit or rollback run under the replacement lock.
boost::asio::awaitable<RouteResult> put_config(AppState state, json::Json value, std::chrono::milliseconds restart_limit,
                                               const ClientPresence& client);
boost::asio::awaitable<RouteResult> put_admin_config(AppState state, std::optional<std::string> secret);

}  // namespace pelmora::admin
