/*
 * Builds the admin HTTP router: fixed API routes with their body limits, a bearer-check guard over
 * the protected group, and the static front end as fallback. Each handler is a Step, a pointer to
 * an Exchange member. answer builds one Exchange per request over the shared Surface and the
 * request body, drops unneeded bodies first, and turns any escaping exception into an empty 500.
 * Exchange members check and read bodies (content type, JSON parse, typed decode) before calling
 * the route functions with a copy of the application state.
 */
#include "admin/router.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "admin/body_reader.h"
#include "admin/client_presence.h"
#include "admin/config_routes.h"
#include "admin/json_reply.h"
#include "admin/log_target.h"
#include "admin/project/multipart.h"
#include "admin/project/project_routes.h"
#include "admin/auth_routes.h"
#include "admin/static_site.h"
#include "admin/system_routes.h"
#include "common/json.h"
#include "common/text.h"
#include "http/request_body.h"
#include "logging/log.h"

namespace pelmora::admin {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Verb = bhttp::verb;
using Failure = http::RequestBody::Failure;

bool is_json_content_type(std::string_view ct) {
  // Only the media type before any ';' counts, lower-cased and trimmed of spaces and tabs.
  // "Application/JSON; charset=utf-8" and "application/problem+json" pass; "text/json" does not.
  std::string media = text::ascii_lower(ct.substr(0, ct.find(';')));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.erase(0, 1);
  return media == "application/json" || (media.starts_with("application/") && media.ends_with("+json"));
}

// The answer to a body that broke off.
http::Response refused_body(Failure failure) {
  // Too large gives 413 and oversized fields give 431. Every other failure answers 400.
  switch (failure) {
    case Failure::kTooLarge:
      return plain_text_response(http::HttpStatus::payload_too_large, "length limit exceeded");
    case Failure::kFieldsTooLarge:
      return http::make_empty(http::HttpStatus::request_header_fields_too_large);
    default:
      break;
  }
  return plain_text_response(http::HttpStatus::bad_request, "Failed to buffer the request body");
}

// The client of the request under way, as the replacement routes ask.
class SessionPresence final : public ClientPresence {
 public:
  explicit SessionPresence(const http::RequestBody& body) : body_(body) {}
  // Connected means the peer has not closed its side of the request body; the replacement routes
  // check this after waiting for the lock.
  bool connected() const override { return !body_.peer_closed(); }

 private:
  const http::RequestBody& body_;
};

// The body stream of the upload, with its group's limit.
class LimitedBody final : public BodyReader {
 public:
  LimitedBody(http::RequestBody& body, std::uint64_t limit) : body_(body), limit_(limit) {}
  // Every read is bounded by the group's limit given at construction.
  asio::awaitable<Result<std::optional<std::string_view>>> next() override { return body_.next(limit_); }

 private:
  http::RequestBody& body_;
  std::uint64_t limit_;
};

// Built once and shared by every handler through a const shared_ptr.
struct Surface {
  AppState state;
  AdminServerOptions options;
};

std::optional<std::string_view> authorization_of(const http::Request& req) {
  if (auto it = req.find(bhttp::field::authorization); it != req.end()) return it->value();
  return std::nullopt;
}

// One request to an admin route: the route's step, with the body limit of
// its group.
class Exchange {
 public:
  // Holds only references, which stay valid because an Exchange lives only for one answer call.
  Exchange(const Surface& surface, const http::RequestContext& ctx, http::RequestBody& body, std::uint64_t limit)
      : state_(surface.state), opts_(surface.options), ctx_(ctx), body_(body), limit_(limit) {}

  // Reads and drops a body nobody needs; an answer when it is refused.
  asio::awaitable<std::optional<http::Response>> skip_body() {
    Failure failure = co_await http::consume_body(body_, limit_, nullptr);
    // A refused body still gets its own answer, so the client sees 413, 431 or 400 rather than the
    // route's reply.
    if (failure != Failure::kNone) co_return refused_body(failure);
    co_return std::nullopt;
  }

  asio::awaitable<http::Response> health() { co_return admin::health(); }
  asio::awaitable<http::Response> auth_status() { co_return admin::auth_status(state_); }
  asio::awaitable<http::Response> logout() { co_return admin::logout(state_, authorization_of(ctx_.request)); }
  asio::awaitable<http::Response> get_admin_config() { co_return admin::get_admin_config(state_); }

  asio::awaitable<http::Response> info() {
    // The route functions are coroutines that take AppState by value, so a named copy is passed
    // rather than the member reference.
    AppState copy = state_;
    co_return co_await admin::info(std::move(copy));
  }

  asio::awaitable<http::Response> get_config() {
    AppState copy = state_;
    co_return finish(co_await admin::get_config(std::move(copy)));
  }

  asio::awaitable<http::Response> download_project() {
    AppState copy = state_;
    co_return finish(co_await admin::download_project(std::move(copy)));
  }

  asio::awaitable<http::Response> restart() {
    AppState copy = state_;
    auto restart_limit = opts_.restart_timeout;
    co_return finish(co_await restart_services(std::move(copy), restart_limit));
  }

  asio::awaitable<http::Response> login() {
    // A refused or undecodable body answers directly; otherwise the decoded password goes to login
    // with the peer address.
    auto password = co_await read_json_as(&login_password_from_json);
    if (auto* res = std::get_if<http::Response>(&password)) co_return std::move(*res);
    AppState copy = state_;
    std::string ip = ctx_.peer_ip;
    std::string pw = std::get<std::string>(std::move(password));
    co_return co_await admin::login(std::move(copy), std::move(ip), std::move(pw));
  }

  asio::awaitable<http::Response> put_admin_config() {
    auto update = co_await read_json_as(&admin_config_update_from_json);
    if (auto* res = std::get_if<http::Response>(&update)) co_return std::move(*res);
    AppState copy = state_;
    std::optional<std::string> secret = std::get<std::optional<std::string>>(std::move(update));
    co_return finish(co_await admin::put_admin_config(std::move(copy), std::move(secret)));
  }

  asio::awaitable<http::Response> put_config() {
    auto body = co_await read_json_body();
    if (auto* res = std::get_if<http::Response>(&body)) co_return std::move(*res);
    // The same text already parsed with the same options in read_json_body, so value() is taken on
    // a successful parse.
    auto value = json::parse(std::get<std::string>(body), {.reject_duplicate_keys = false});
    AppState copy = state_;
    json::Json v = std::move(value).value();
    auto restart_limit = opts_.restart_timeout;
    // Lives in this coroutine frame, so it outlives the awaited put_config as required.
    SessionPresence client(body_);
    co_return finish(co_await admin::put_config(std::move(copy), std::move(v), restart_limit, client));
  }

  asio::awaitable<http::Response> upload_project() {
    // A missing or invalid boundary answers 400 with the body unread, since this route reads its
    // own body.
    auto boundary = multipart_boundary(ctx_.request[bhttp::field::content_type]);
    if (!boundary)
      co_return plain_text_response(http::HttpStatus::bad_request, "Invalid `boundary` for `multipart/form-data` request");
    // The reader borrows body_ and the protected group's limit for the whole upload.
    LimitedBody reader(body_, limit_);
    AppState copy = state_;
    std::string b = std::move(*boundary);
    UploadOptions options{opts_.upload_part_limit, opts_.restart_timeout};
    SessionPresence client(body_);
    co_return finish(co_await admin::upload_project(std::move(copy), reader, std::move(b), options, client));
  }

  // Every other path: the settings front end.
  asio::awaitable<http::Response> static_site() {
    const http::Verb method = ctx_.request.method();
    // Methods other than GET and HEAD get 405 before the body is touched. The fallback is
    // registered as kOwn, so its body is dropped here, after the method check.
    if (method != Verb::get && method != Verb::head) co_return http::make_method_not_allowed("GET, HEAD");
    if (auto refused = co_await skip_body()) co_return std::move(*refused);
    // The file lookup and read run on the blocking pool.
    co_return co_await on_pool(state_.pools->blocking,
                               [&] { return serve_static(state_.config->static_dir, ctx_.path, ctx_.query); });
  }

 private:

  // The whole body, or the answer that refuses it.
  asio::awaitable<std::variant<std::string, http::Response>> read_body() {
    auto whole = co_await http::read_whole_body(body_, limit_);
    if (auto* failure = std::get_if<Failure>(&whole)) co_return refused_body(*failure);
    co_return std::get<std::string>(std::move(whole));
  }

  asio::awaitable<std::variant<std::string, http::Response>> read_json_body() {
    // The content type is checked first, so a 415 leaves the body unread.
    if (!is_json_content_type(ctx_.request[bhttp::field::content_type]))
      co_return plain_text_response(http::HttpStatus::unsupported_media_type,
                                    "Expected request with `Content-Type: application/json`");
    auto body = co_await read_body();
    if (auto* text = std::get_if<std::string>(&body)) {
      // Duplicate keys are accepted; a body that fails to parse answers 400.
      if (!json::parse(*text, {.reject_duplicate_keys = false}).ok())
        co_return plain_text_response(http::HttpStatus::bad_request, "Failed to parse the request body as JSON");
    }
    co_return body;
  }

  // The JSON body read as the route's body type, or the answer that refuses it.
  template <class T>
  asio::awaitable<std::variant<T, http::Response>> read_json_as(std::optional<T> (*parse)(std::string_view)) {
    auto body = co_await read_json_body();
    if (auto* res = std::get_if<http::Response>(&body)) co_return std::move(*res);
    std::optional<T> value = parse(std::get<std::string>(body));
    // The decoder's nullopt means valid JSON of the wrong shape, which answers 422.
    if (!value)
      co_return plain_text_response(http::HttpStatus::unprocessable_entity,
                                    "Failed to deserialize the JSON body into the target type");
    co_return std::move(*value);
  }

  const AppState& state_;
  const AdminServerOptions& opts_;
  const http::RequestContext& ctx_;
  http::RequestBody& body_;
  std::uint64_t limit_;
};

using Step = asio::awaitable<http::Response> (Exchange::*)();

// Whether a route reads its body; one that does not has it read and dropped
// (within the limit) before it answers.
enum class Body { kNone, kOwn };

// One table row: method, exact path, the Exchange step, and whether the step reads its own body.
struct ApiRoute {
  Verb method;
  std::string_view path;
  Step step;
  Body body;
};

// The API below "/api": public, then behind the bearer check.
const ApiRoute kPublicRoutes[] = {
    {Verb::get, "/api/admin/health", &Exchange::health, Body::kNone},
    {Verb::get, "/api/admin/auth/status", &Exchange::auth_status, Body::kNone},
    {Verb::post, "/api/admin/auth/login", &Exchange::login, Body::kOwn},
};
// Every route here runs behind the bearer guard and reads under protected_body_limit.
const ApiRoute kProtectedRoutes[] = {
    {Verb::post, "/api/admin/auth/logout", &Exchange::logout, Body::kNone},
    {Verb::get, "/api/admin/info", &Exchange::info, Body::kNone},
    {Verb::get, "/api/admin/admin-config", &Exchange::get_admin_config, Body::kNone},
    {Verb::put, "/api/admin/admin-config", &Exchange::put_admin_config, Body::kOwn},
    {Verb::get, "/api/admin/project", &Exchange::download_project, Body::kNone},
    {Verb::post, "/api/admin/project", &Exchange::upload_project, Body::kOwn},
    {Verb::get, "/api/admin/config", &Exchange::get_config, Body::kNone},
    {Verb::put, "/api/admin/config", &Exchange::put_config, Body::kOwn},
    {Verb::post, "/api/admin/restart", &Exchange::restart, Body::kNone},
};

asio::awaitable<http::Response> answer(std::shared_ptr<const Surface> surface, const http::RequestContext& ctx,
                                       http::RequestBody& body, std::uint64_t limit, Step step, Body reads) {
  Exchange exchange(*surface, ctx, body, limit);
  try {
    // Routes that do not read their body have it read and dropped before the step, so a refused
    // body answers instead of the route.
    if (reads == Body::kNone) {
      if (auto refused = co_await exchange.skip_body()) co_return std::move(*refused);
    }
    co_return co_await (exchange.*step)();
  } catch (const std::exception& e) {
    // The exception is logged and control falls through to the empty 500 below.
    PLOG_ERROR(kHttpTarget, "admin handler failed", logging::field("error", e.what()));
  }
  co_return http::make_empty(http::HttpStatus::internal_server_error);
}

http::StreamHandler handler(std::shared_ptr<const Surface> surface, std::uint64_t limit, Step step, Body reads) {
  // The lambda copies the shared_ptr, so the Surface lives as long as any registered handler.
  return [surface, limit, step, reads](const http::RequestContext& ctx, http::RequestBody& body) {
    return answer(surface, ctx, body, limit, step, reads);
  };
}

}  // namespace

http::Router build_admin_router(AppState state, AdminServerOptions options) {
  // State and options are moved into one immutable Surface that every handler shares.
  auto surface = std::make_shared<const Surface>(Surface{std::move(state), options});
  // Fixed paths on empty routers: these cannot conflict.
  http::Router api;
  // Public routes read under public_body_limit.
  for (const ApiRoute& r : kPublicRoutes) {
    (void)api.add_stream(r.method, r.path, handler(surface, options.public_body_limit, r.step, r.body));
  }
  http::Router protected_api;
  // Protected routes read under protected_body_limit.
  for (const ApiRoute& r : kProtectedRoutes) {
    (void)protected_api.add_stream(r.method, r.path, handler(surface, options.protected_body_limit, r.step, r.body));
  }
  // Before any body byte is read, and before a 405 to another method.
  (void)protected_api.guard([surface](const http::RequestContext& ctx) {
    // The guard answers from the Authorization header alone and never reads the body.
    return auth_middleware(surface->state, authorization_of(ctx.request));
  });
  (void)api.merge(std::move(protected_api));
  // Unmatched paths go to the static site, read under the public limit.
  api.set_stream_fallback(handler(surface, options.public_body_limit, &Exchange::static_site, Body::kOwn));
  return api;
}

}  // namespace pelmora::admin
