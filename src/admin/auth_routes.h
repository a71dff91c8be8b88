// Bearer-token sessions of the admin API: the check in front of every
// protected route and the four authentication routes (health, auth status,
// login with its per-address rate limit, logout).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "admin/app_state.h"
#include "http/router.h"

namespace pelmora::admin {

// `authorization` is the first "authorization" header of the request.
// Nothing when the request may pass; otherwise the 401 answer.
std::optional<http::Response> auth_middleware(const AppState& state, std::optional<std::string_view> authorization);

http::Response health();
http::Response auth_status(const AppState& state);
http::Response logout(const AppState& state, std::optional<std::string_view> authorization);

// The "password" of a login body; nothing when the body has the wrong shape.
std::optional<std::string> login_password_from_json(std::string_view body);

// A coroutine: pass named values, never temporaries.
boost::asio::awaitable<http::Response> login(AppState state, std::string client_ip, std::string password);

}  // namespace pelmora::admin
