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

http::Response get_admin_config(const AppState& state);

// The "admin_secret" of an update body: nothing for a wrongly shaped body,
// else the optional secret (null and absent alike).
std::optional<std::optional<std::string>> admin_config_update_from_json(std::string_view body);

// Coroutines: pass named values; `client` must outlive the call. The
// install, restart and commit or rollback run under the replacement lock.
boost::asio::awaitable<RouteResult> get_config(AppState state);
boost::asio::awaitable<RouteResult> put_config(AppState state, json::Json value, std::chrono::milliseconds restart_limit,
                                               const ClientPresence& client);
boost::asio::awaitable<RouteResult> put_admin_config(AppState state, std::optional<std::string> secret);

}  // namespace pelmora::admin
