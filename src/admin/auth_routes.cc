/*
 * Implements the bearer check and the authentication routes. auth_middleware lets every request
 * through when no secret hash is configured. Otherwise it takes the token after "Bearer " and
 * accepts it only while its session is live. login first counts the attempt in the rate limiter
 * and then checks the password on the hashing pool. On success it forgives the attempt and stores
 * a fresh random token, with its issue time, in the shared session table.
 */
#include "admin/auth_routes.h"

#include <boost/beast/http/field.hpp>

#include "admin/json_reply.h"
#include "admin/log_target.h"
#include "admin/auth/bcrypt.h"
#include "common/json.h"
#include "common/text.h"
#include "common/uuid.h"
#include "logging/log.h"

namespace pelmora::admin {

namespace {

constexpr std::string_view kScheme = "Bearer ";

bool header_text_ok(std::string_view v) {
  // Only tab and printable ASCII from 0x20 to 0x7E are allowed. Any control or non-ASCII byte
  // rejects the whole header.
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// The token after the scheme, trimmed; nothing when the header is missing,
// not visible ASCII, or not of the bearer scheme.
std::optional<std::string> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization || !header_text_ok(*authorization)) return std::nullopt;
  std::string_view v = *authorization;
  // The scheme match is case-sensitive and needs the trailing space, so "bearer x" or a bare
  // "Bearer" give no token.
  if (v.size() < kScheme.size() || !v.starts_with(kScheme)) return std::nullopt;
  // If only blanks follow "Bearer ", the token trims to empty. auth_middleware answers that as an
  // invalid token, not a missing one.
  return std::string(text::trim_unicode(v.substr(kScheme.size())));
}

std::string bearer_failure_body() {
  return json::dump(json::Json{{"auth_required", true}, {"error", "unauthorized"}});
}

http::Response bearer_unauthorized_response(bool invalid_token) {
  http::Response res = json_text_response(http::HttpStatus::unauthorized, bearer_failure_body());
  std::string challenge = "Bearer realm=\"pelmora-admin\"";
  if (invalid_token) challenge += ", error=\"invalid_token\"";
  res.set(boost::beast::http::field::www_authenticate, challenge);
  return res;
}

}  // namespace

std::optional<http::Response> auth_middleware(const AppState& state, std::optional<std::string_view> authorization) {
  // With no secret hash configured, every protected route is open.
  if (!state.config->admin_secret_hash) return std::nullopt;
  auto token = bearer_token(authorization);
  // A missing or non-bearer header gets a challenge without error="invalid_token". An empty,
  // unknown or expired token gets a challenge with it.
  if (!token) return bearer_unauthorized_response(false);
  if (token->empty()) return bearer_unauthorized_response(true);
  Clock::time_point now = Clock::now();
  auto issued = state.sessions->find(*token);
  if (!issued) return bearer_unauthorized_response(true);
  if (session_is_live(*issued, now)) return std::nullopt;
  // Only an expired token reaches this line; it is dropped from the table before the 401.
  state.sessions->remove_if_expired(*token, now);
  return bearer_unauthorized_response(true);
}

http::Response health() {
  return json_text_response(http::HttpStatus::ok, ordered_object_text({{"status", json::Json("ok")}}));
}

http::Response auth_status(const AppState& state) {
  bool required = state.config->admin_secret_hash.has_value();
  return json_text_response(http::HttpStatus::ok, ordered_object_text({{"authenticated", json::Json(false)},
                                                                       {"auth_required", json::Json(required)}}));
}

http::Response logout(const AppState& state, std::optional<std::string_view> authorization) {
  // Always answers success, whether or not the token was known. A header without a bearer token
  // removes nothing.
  if (auto token = bearer_token(authorization)) state.sessions->remove(*token);
  return message_response("logged out");
}

std::optional<std::string> login_password_from_json(std::string_view body) {
  // Duplicate keys reject the whole body, so a body with two "password" keys gives no password.
  auto v = json::parse(body, {.reject_duplicate_keys = true});
  if (!v.ok() || !v->is_object()) return std::nullopt;
  auto it = v->find("password");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

boost::asio::awaitable<http::Response> login(AppState state, std::string client_ip, std::string password) {
  // The attempt is counted before anything else, even in no-auth mode, where it is forgiven right
  // away.
  auto decision = state.login_limiter->check(client_ip, Clock::now());
  if (!decision.allowed) {
    PLOG_WARN(kAuthTarget, "login attempt throttled", logging::field("remote", client_ip));
    http::Response res = json_text_response(
        http::HttpStatus::too_many_requests,
        json::dump(json::Json{{"error", "too many login attempts"}, {"retry_after_secs", decision.retry_after_secs}}));
    res.set(boost::beast::http::field::retry_after, std::to_string(decision.retry_after_secs));
    co_return res;
  }
  if (!state.config->admin_secret_hash) {
    state.login_limiter->forgive_last(client_ip);
    // With no secret configured, login succeeds with an empty token and an expiry of zero.
    co_return json_text_response(http::HttpStatus::ok, ordered_object_text({{"token", json::Json("")},
                                                                            {"expires_in", json::Json(0u)}}));
  }
  // The hash and the password are copied into the job, so it owns its data while it runs on the
  // hashing pool.
  auto job = [hash = *state.config->admin_secret_hash, pw = std::move(password)]() { return password_matches(hash, pw); };
  auto [failure, matched] = co_await run_blocking(state.pools->hashing, std::move(job));
  if (failure) {
    co_return json_text_response(http::HttpStatus::internal_server_error,
                                 json::dump(json::Json{{"error", join_failure_text(failure)}}));
  }
  // A wrong password keeps its counted attempt, so repeated failures reach the rate limit.
  if (!matched) {
    co_return json_text_response(http::HttpStatus::unauthorized, json::dump(json::Json{{"error", "invalid password"}}));
  }
  state.login_limiter->forgive_last(client_ip);
  auto token = uuid::random_v4();
  if (!token.ok()) {
    co_return json_text_response(http::HttpStatus::internal_server_error,
                                 json::dump(json::Json{{"error", token.error().message()}}));
  }
  state.sessions->insert(*token, Clock::now());
  // expires_in is written as 3600, the same value as kSessionLifetime.
  co_return json_text_response(http::HttpStatus::ok,
                               ordered_object_text({{"token", json::Json(*token)},
                                                    {"expires_in", json::Json(uint64_t{3600})}}));
}

}  // namespace pelmora::admin
