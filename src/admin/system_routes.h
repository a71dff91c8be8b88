// The system routes: GET info (version, paths and a summary of the
// gateway configuration file) and POST restart (the configured restart
// command, else the built-in one).
#pragma once

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "admin/app_error.h"
#include "admin/app_state.h"

namespace pelmora::admin {

inline constexpr std::string_view kAdminVersion = "0.2.2";

// Coroutines: pass named values.
boost::asio::awaitable<http::Response> info(AppState state);
boost::asio::awaitable<RouteResult> restart_services(AppState state, std::chrono::milliseconds limit);

}  // namespace pelmora::admin
