#include "admin/router.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "admin/api_routes.h"
#include "admin/body_reader.h"
#include "admin/client_presence.h"
#include "admin/config_routes.h"
#include "admin/json_reply.h"
#include "admin/project/multipart.h"
#include "admin/project/project_routes.h"
#include "admin/state/auth.h"
#include "admin/static_site.h"
#include "admin/system_routes.h"
#include "common/json.h"
#include "common/text.h"
#include "http/request_body.h"
#include "logging/log.h"

namespace pelmora::admin {

namespace {

constexpr std::string_view kLogTarget = "pelmora_admin::admin::http";

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Verb = bhttp::verb;
using Failure = http::RequestBody::Failure;

bool is_json_content_type(std::string_view ct) {
  std::string media = text::ascii_lower(ct.substr(0, ct.find(';')));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.erase(0, 1);
  return media == "application/json" || (media.starts_with("application/") && media.ends_with("+json"));
}

// The answer to a body that broke off.
http::Response refused_body(Failure failure) {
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
  bool connected() const override { return !body_.peer_closed(); }

 private:
  const http::RequestBody& body_;
};

// The body stream of the upload, with its group's limit.
class LimitedBody final : public BodyReader {
 public:
  LimitedBody(http::RequestBody& body, std::uint64_t limit) : body_(body), limit_(limit) {}
  asio::awaitable<Result<std::optional<std::string_view>>> next() override { return body_.next(limit_); }

 private:
  http::RequestBody& body_;
  std::uint64_t limit_;
};

struct Surface {
  AppState state;
  AdminServerOptions options;
};

class Exchange {
 public:
  Exchange(const Surface& surface, const http::RequestContext& ctx, http::RequestBody& body)
      : state_(surface.state), opts_(surface.options), ctx_(ctx), body_(body) {}

  asio::awaitable<http::Response> answer() {
    try {
      co_return co_await route();
    } catch (const std::exception& e) {
      PLOG_ERROR(kLogTarget, "admin handler failed", logging::field("error", e.what()));
    }
    co_return http::make_empty(http::HttpStatus::internal_server_error);
  }

 private:
  // The whole body, or the answer that refuses it.
  asio::awaitable<std::variant<std::string, http::Response>> read_body(std::uint64_t limit) {
    auto whole = co_await http::read_whole_body(body_, limit);
    if (auto* failure = std::get_if<Failure>(&whole)) co_return refused_body(*failure);
    co_return std::get<std::string>(std::move(whole));
  }

  asio::awaitable<std::variant<std::string, http::Response>> read_json_body(std::uint64_t limit) {
    if (!is_json_content_type(ctx_.request[bhttp::field::content_type]))
      co_return plain_text_response(http::HttpStatus::unsupported_media_type,
                                    "Expected request with `Content-Type: application/json`");
    auto body = co_await read_body(limit);
    if (auto* text = std::get_if<std::string>(&body)) {
      if (!json::parse(*text, {.reject_duplicate_keys = false}).ok())
        co_return plain_text_response(http::HttpStatus::bad_request, "Failed to parse the request body as JSON");
    }
    co_return body;
  }

  // Reads and drops a body nobody needs; an answer when it is refused.
  asio::awaitable<std::optional<http::Response>> skip_body(std::uint64_t limit) {
    Failure failure = co_await http::consume_body(body_, limit, nullptr);
    if (failure != Failure::kNone) co_return refused_body(failure);
    co_return std::nullopt;
  }

  asio::awaitable<http::Response> route() {
    const auto& req = ctx_.request;
    RouteLookup look = find_api_route(req.method(), ctx_.path);
    std::optional<std::string_view> authorization;
    if (auto it = req.find(bhttp::field::authorization); it != req.end()) authorization = it->value();

    if (look.kind == RouteLookup::Kind::kNoRoute) {
      if (req.method() != Verb::get && req.method() != Verb::head) {
        http::Response res = http::make_empty(http::HttpStatus::method_not_allowed);
        res.set(bhttp::field::allow, "GET,HEAD");
        co_return res;
      }
      if (auto refused = co_await skip_body(opts_.public_body_limit)) co_return std::move(*refused);
      co_return serve_static(state_.config->static_dir, ctx_.path, ctx_.query);
    }
    if (look.is_protected) {
      if (auto denied = auth_middleware(state_, authorization)) co_return std::move(*denied);
    }
    if (look.kind == RouteLookup::Kind::kMethodNotAllowed) {
      http::Response res = http::make_empty(http::HttpStatus::method_not_allowed);
      res.set(bhttp::field::allow, look.allow);
      co_return res;
    }
    const std::uint64_t limit = look.is_protected ? opts_.protected_body_limit : opts_.public_body_limit;

    switch (look.id) {
      case RouteId::kLogin: {
        auto body = co_await read_json_body(limit);
        if (auto* res = std::get_if<http::Response>(&body)) co_return std::move(*res);
        auto password = login_password_from_json(std::get<std::string>(body));
        if (!password)
          co_return plain_text_response(http::HttpStatus::unprocessable_entity,
                                        "Failed to deserialize the JSON body into the target type");
        AppState copy = state_;
        std::string ip = ctx_.peer_ip;
        std::string pw = std::move(*password);
        co_return co_await login(std::move(copy), std::move(ip), std::move(pw));
      }
      case RouteId::kPutAdminConfig: {
        auto body = co_await read_json_body(limit);
        if (auto* res = std::get_if<http::Response>(&body)) co_return std::move(*res);
        auto update = admin_config_update_from_json(std::get<std::string>(body));
        if (!update)
          co_return plain_text_response(http::HttpStatus::unprocessable_entity,
                                        "Failed to deserialize the JSON body into the target type");
        AppState copy = state_;
        std::optional<std::string> secret = std::move(*update);
        co_return finish(co_await put_admin_config(std::move(copy), std::move(secret)));
      }
      case RouteId::kPutConfig: {
        auto body = co_await read_json_body(limit);
        if (auto* res = std::get_if<http::Response>(&body)) co_return std::move(*res);
        auto value = json::parse(std::get<std::string>(body), {.reject_duplicate_keys = false});
        AppState copy = state_;
        json::Json v = std::move(value).value();
        auto restart_limit = opts_.restart_timeout;
        SessionPresence client(body_);
        co_return finish(co_await put_config(std::move(copy), std::move(v), restart_limit, client));
      }
      case RouteId::kUploadProject: {
        auto boundary = multipart_boundary(req[bhttp::field::content_type]);
        if (!boundary)
          co_return plain_text_response(http::HttpStatus::bad_request,
                                        "Invalid `boundary` for `multipart/form-data` request");
        LimitedBody reader(body_, limit);
        AppState copy = state_;
        std::string b = std::move(*boundary);
        UploadOptions options{opts_.upload_part_limit, opts_.restart_timeout};
        SessionPresence client(body_);
        co_return finish(co_await upload_project(std::move(copy), reader, std::move(b), options, client));
      }
      default:
        break;
    }

    if (auto refused = co_await skip_body(limit)) co_return std::move(*refused);
    switch (look.id) {
      case RouteId::kHealth:
        co_return health();
      case RouteId::kAuthStatus:
        co_return auth_status(state_);
      case RouteId::kLogout:
        co_return logout(state_, authorization);
      case RouteId::kInfo:
        co_return info(state_);
      case RouteId::kGetAdminConfig:
        co_return get_admin_config(state_);
      case RouteId::kGetConfig:
        co_return finish(get_config(state_));
      case RouteId::kDownloadProject: {
        AppState copy = state_;
        co_return finish(co_await download_project(std::move(copy)));
      }
      case RouteId::kRestart: {
        AppState copy = state_;
        auto restart_limit = opts_.restart_timeout;
        co_return finish(co_await restart_services(std::move(copy), restart_limit));
      }
      default:
        break;
    }
    co_return http::make_empty(http::HttpStatus::internal_server_error);
  }

  const AppState& state_;
  const AdminServerOptions& opts_;
  const http::RequestContext& ctx_;
  http::RequestBody& body_;
};

asio::awaitable<http::Response> answer(std::shared_ptr<const Surface> surface, const http::RequestContext& ctx,
                                       http::RequestBody& body) {
  Exchange exchange(*surface, ctx, body);
  co_return co_await exchange.answer();
}

}  // namespace

http::Router build_admin_router(AppState state, AdminServerOptions options) {
  auto surface = std::make_shared<const Surface>(Surface{std::move(state), options});
  http::Router router;
  router.set_stream_fallback([surface](const http::RequestContext& ctx, http::RequestBody& body) {
    return answer(surface, ctx, body);
  });
  return router;
}

}  // namespace pelmora::admin
