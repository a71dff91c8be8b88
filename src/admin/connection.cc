/*
 * Serves one admin HTTP connection with Boost.Beast: a loop reads each request head, routes it,
 * writes the answer and decides whether the connection stays open. The body is not read with the
 * head; the chosen route reads it whole, reads it as JSON, streams it through a BodyReader or
 * drops it, each under a per-route limit, with 100-continue sent just before the first body read.
 * The parser, buffer and chunk storage belong to the connection and are reused, so requests are
 * handled one at a time. run_connection registers the connection so the server can close it when
 * idle.
 */
#include "admin/connection.h"

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "admin/api_routes.h"
#include "admin/state/auth.h"
#include "admin/body_reader.h"
#include "admin/client_presence.h"
#include "admin/config_routes.h"
#include "admin/json_reply.h"
#include "admin/project/multipart.h"
#include "admin/project/project_routes.h"
#include "admin/static_site.h"
#include "admin/system_routes.h"
#include "common/json.h"
#include "common/text.h"
#include "http/address.h"
#include "http/body_writer.h"
#include "http/path.h"
#include "logging/log.h"

namespace pelmora::admin {

namespace {

constexpr std::string_view kLogTarget = "pelmora_admin::admin::http";

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Verb = bhttp::verb;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunkSize = 65536;

// Only the media type before any ';' is compared, lower-cased and trimmed of spaces and tabs, so
// "Application/JSON; charset=utf-8" and "application/problem+json" both pass.
bool is_json_content_type(std::string_view ct) {
  std::string media = text::ascii_lower(ct.substr(0, ct.find(';')));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.erase(0, 1);
  return media == "application/json" || (media.starts_with("application/") && media.ends_with("+json"));
}

class Connection final : public AdminServer::Connection, public std::enable_shared_from_this<Connection> {
 public:
  // The endpoint error is ignored; peer_ then holds a default endpoint.
  Connection(tcp::socket socket, std::shared_ptr<AdminServer> server)
      : stream_(std::move(socket)), server_(std::move(server)), opts_(server_->options()) {
    beast::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec);
    peer_ip_ = http::peer_ip_text(peer_.address());
    // Reads are sized by the buffer's free capacity; a small one would
    // split a large upload into hundreds of thousands of tiny reads.
    buffer_.reserve(kChunkSize);
  }

  // This is posted to the stream's executor so that idle_ is read where the connection runs; only
  // a connection waiting for a request head is closed, and one mid-request finishes.
  void close_if_idle() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->idle_) return;
      beast::error_code ec;
      self->stream_.socket().cancel(ec);
      self->stream_.socket().close(ec);
    });
  }

  asio::awaitable<void> run() {
    for (;;) {
      // A draining server takes no further requests on a kept-alive connection.
      if (server_->draining()) co_return;
      bhttp::request_parser<bhttp::empty_body> head;
      head.header_limit(static_cast<std::uint32_t>(opts_.header_limit));
      head.body_limit(boost::none);  // limits are per route, checked below
      // idle_ is true only while waiting for the next head, the one window in which close_if_idle
      // may cut the connection.
      idle_ = true;
      stream_.expires_after(opts_.idle_timeout);
      auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, head, kAsTuple);
      idle_ = false;
      // An oversized head is answered with 431 and a malformed one with 400; end of stream, a
      // partial message or another error category such as a timeout just closes.
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          http::Response res = http::make_empty(http::HttpStatus::request_header_fields_too_large);
          co_await refuse(res);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          http::Response res = http::make_empty(http::HttpStatus::bad_request);
          co_await refuse(res);
        }
        co_return;
      }
      // The head parser moves into a buffer_body parser so the body can later be read into chunk_
      // piece by piece; the previous request's body state is reset here.
      parser_.emplace(std::move(head));
      parser_->body_limit(boost::none);
      continue_sent_ = false;
      body_bytes_ = 0;
      body_failed_ = false;

      http::Response res = co_await answer();
      auto& req = parser_->get();
      // The connection is kept only when the whole body was read without error; otherwise the
      // unread bytes would be taken for the next request.
      bool consumed = parser_->is_done() && !body_failed_;
      bool keep = req.keep_alive() && consumed && !server_->draining();
      res.version(req.version());
      res.keep_alive(keep);
      res.prepare_payload();
      // HEAD keeps the headers prepare_payload computed for the full body, but no body is sent.
      if (req.method() == Verb::head) res.body() = {};
      if (!co_await write(res)) co_return;
      // With the body unread, lingering lets the client see the answer instead of a reset, and
      // then the connection closes.
      if (!consumed) {
        co_await linger();
        co_return;
      }
      if (!keep) {
        beast::error_code sec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, sec);
        co_return;
      }
    }
  }

  // The next bytes of the body, with `limit` on its total size.
  asio::awaitable<Result<std::optional<std::string_view>>> next_chunk(std::uint64_t limit) {
    // An empty optional marks the end of the body.
    if (parser_->is_done()) co_return std::optional<std::string_view>();
    if (!continue_sent_) {
      continue_sent_ = true;
      // The interim 100 Continue goes out at most once, at the first body read, so a request
      // refused before reading never invites the client to send its body.
      if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{http::HttpStatus::continue_, parser_->get().version()};
        stream_.expires_after(opts_.io_timeout);
        auto [wec, wn] = co_await bhttp::async_write(stream_, cont, kAsTuple);
        if (wec) {
          body_failed_ = true;
          co_return Error(wec.message());
        }
      }
    }
    auto& body = parser_->get().body();
    // buffer_body stores into data and lowers size by what it wrote, so the bytes received are
    // kChunkSize minus what is left: with 65536 offered and 61440 left, got is 4096.
    body.data = chunk_;
    body.size = kChunkSize;
    stream_.expires_after(opts_.io_timeout);
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, *parser_, kAsTuple);
    // need_buffer only means chunk_ is full, which is a normal end of this step.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      body_failed_ = true;
      co_return Error(ec.message());
    }
    std::size_t got = kChunkSize - body.size;
    body_bytes_ += got;
    // body_bytes_ is a running total across chunks, so a body without Content-Length is still
    // stopped once it passes `limit`; over_limit_ lets callers tell this case from an I/O error.
    if (body_bytes_ > limit) {
      body_failed_ = true;
      over_limit_ = true;
      co_return Error("length limit exceeded");
    }
    co_return std::optional<std::string_view>(std::string_view(chunk_, got));
  }

 private:
  // Gives a route the connection's body stream under the route's limit; it refers to the
  // Connection and lives only for one request.
  class Body final : public BodyReader {
   public:
    Body(Connection& c, std::uint64_t limit) : c_(c), limit_(limit) {}
    asio::awaitable<Result<std::optional<std::string_view>>> next() override { return c_.next_chunk(limit_); }

   private:
    Connection& c_;
    std::uint64_t limit_;
  };

  // The whole body, or the answer that refuses it.
  asio::awaitable<std::variant<std::string, http::Response>> read_body(std::uint64_t limit) {
    // A declared Content-Length above the limit is refused before any 100 Continue is sent or any
    // byte is read.
    if (auto len = parser_->content_length(); len && *len > limit)
      co_return plain_text_response(http::HttpStatus::payload_too_large, "length limit exceeded");
    std::string out;
    over_limit_ = false;
    for (;;) {
      auto chunk = co_await next_chunk(limit);
      if (!chunk.ok()) {
        if (over_limit_) co_return plain_text_response(http::HttpStatus::payload_too_large, "length limit exceeded");
        co_return plain_text_response(http::HttpStatus::bad_request, "Failed to buffer the request body");
      }
      if (!chunk->has_value()) break;
      out.append(**chunk);
    }
    co_return out;
  }

  asio::awaitable<std::variant<std::string, http::Response>> read_json_body(std::uint64_t limit) {
    auto& req = parser_->get();
    // The type is checked before reading, so a wrong type leaves the body unread and the
    // connection closes after the answer. The JSON is parsed only for validity, and the text goes
    // back for the route to parse.
    if (!is_json_content_type(req[bhttp::field::content_type]))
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
    auto body = co_await read_body(limit);
    if (auto* res = std::get_if<http::Response>(&body)) co_return std::move(*res);
    co_return std::nullopt;
  }

  asio::awaitable<http::Response> answer() {
    try {
      co_return co_await route();
    } catch (const std::exception& e) {
      PLOG_ERROR(kLogTarget, "admin handler failed", logging::field("error", e.what()));
    }
    co_return http::make_empty(http::HttpStatus::internal_server_error);
  }

  asio::awaitable<http::Response> route() {
    auto& req = parser_->get();
    const AppState& state = server_->state();
    std::string target(req.target());
    http::TargetParts parts = http::split_target(target);
    RouteLookup look = find_api_route(req.method(), parts.path);
    std::optional<std::string_view> authorization;
    if (auto it = req.find(bhttp::field::authorization); it != req.end()) authorization = it->value();

    // Unknown API paths fall through to the static site, which serves only GET and HEAD.
    if (look.kind == RouteLookup::Kind::kNoRoute) {
      if (req.method() != Verb::get && req.method() != Verb::head) {
        http::Response res = http::make_empty(http::HttpStatus::method_not_allowed);
        res.set(bhttp::field::allow, "GET,HEAD");
        co_return res;
      }
      if (auto refused = co_await skip_body(opts_.public_body_limit)) co_return std::move(*refused);
      co_return serve_static(state.config->static_dir, parts.path, parts.query);
    }
    // Authentication precedes the method check, so an unauthenticated caller learns no allowed
    // methods of a protected route.
    if (look.is_protected) {
      if (auto denied = auth_middleware(state, authorization)) co_return std::move(*denied);
    }
    if (look.kind == RouteLookup::Kind::kMethodNotAllowed) {
      http::Response res = http::make_empty(http::HttpStatus::method_not_allowed);
      res.set(bhttp::field::allow, look.allow);
      co_return res;
    }
    // Protected routes use their own body limit; unprotected ones use the public limit.
    const std::uint64_t limit = look.is_protected ? opts_.protected_body_limit : opts_.public_body_limit;

    switch (look.id) {
      case RouteId::kLogin: {
        auto body = co_await read_json_body(limit);
        if (auto* res = std::get_if<http::Response>(&body)) co_return std::move(*res);
        auto password = login_password_from_json(std::get<std::string>(body));
        if (!password)
          co_return plain_text_response(http::HttpStatus::unprocessable_entity,
                                        "Failed to deserialize the JSON body into the target type");
        // Values are copied into locals and moved in, because the coroutine handlers take their
        // parameters by value and must not refer into the request.
        AppState copy = state;
        std::string ip = peer_ip_;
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
        AppState copy = state;
        std::optional<std::string> secret = std::move(*update);
        co_return finish(co_await put_admin_config(std::move(copy), std::move(secret)));
      }
      case RouteId::kPutConfig: {
        auto body = co_await read_json_body(limit);
        if (auto* res = std::get_if<http::Response>(&body)) co_return std::move(*res);
        // read_json_body already parsed this text successfully, so value() holds a result.
        auto value = json::parse(std::get<std::string>(body), {.reject_duplicate_keys = false});
        AppState copy = state;
        json::Json v = std::move(value).value();
        auto restart_limit = opts_.restart_timeout;
        // Lets put_config see whether the client left while it waited for the replacement lock;
        // the object lives on this frame for the whole call.
        SocketPresence client(stream_.socket().native_handle());
        co_return finish(co_await put_config(std::move(copy), std::move(v), restart_limit, client));
      }
      case RouteId::kUploadProject: {
        auto boundary = multipart_boundary(req[bhttp::field::content_type]);
        if (!boundary)
          co_return plain_text_response(http::HttpStatus::bad_request,
                                        "Invalid `boundary` for `multipart/form-data` request");
        // Uploads stream through the reader instead of being buffered; over_limit_ is cleared here
        // because read_body, which normally clears it, is not used.
        Body reader(*this, limit);
        over_limit_ = false;
        AppState copy = state;
        std::string b = std::move(*boundary);
        UploadOptions options{opts_.upload_part_limit, opts_.restart_timeout};
        SocketPresence client(stream_.socket().native_handle());
        co_return finish(co_await upload_project(std::move(copy), reader, std::move(b), options, client));
      }
      default:
        break;
    }

    // The remaining routes take no body; any body sent is read and dropped under the route's limit
    // so the connection can stay open.
    if (auto refused = co_await skip_body(limit)) co_return std::move(*refused);
    switch (look.id) {
      case RouteId::kHealth:
        co_return health();
      case RouteId::kAuthStatus:
        co_return auth_status(state);
      case RouteId::kLogout:
        co_return logout(state, authorization);
      case RouteId::kInfo:
        co_return info(state);
      case RouteId::kGetAdminConfig:
        co_return get_admin_config(state);
      case RouteId::kGetConfig:
        co_return finish(get_config(state));
      case RouteId::kDownloadProject: {
        AppState copy = state;
        co_return finish(co_await download_project(std::move(copy)));
      }
      case RouteId::kRestart: {
        AppState copy = state;
        auto restart_limit = opts_.restart_timeout;
        co_return finish(co_await restart_services(std::move(copy), restart_limit));
      }
      default:
        break;
    }
    // Reached only for a route id that neither switch handles.
    co_return http::make_empty(http::HttpStatus::internal_server_error);
  }

  // Writes part by part, each with its own deadline, so a long download is
  // not cut off by one overall limit.
  asio::awaitable<bool> write(http::Response& res) {
    bhttp::response_serializer<http::Body> sr(res);
    while (!sr.is_done()) {
      stream_.expires_after(opts_.io_timeout);
      auto [ec, n] = co_await bhttp::async_write_some(stream_, sr, kAsTuple);
      // On a write failure, run closes the connection.
      if (ec) co_return false;
    }
    co_return true;
  }

  // After answering without reading the body: stop sending and read a
  // little of what is still coming so the client sees the answer rather
  // than a reset.
  asio::awaitable<void> linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    // One deadline covers the whole linger, so it ends after one second or 1 MiB read, whichever
    // comes first.
    stream_.expires_after(std::chrono::seconds(1));
    std::size_t drained = 0;
    while (drained < (1u << 20)) {
      auto [rec, got] = co_await stream_.async_read_some(asio::buffer(chunk_, kChunkSize), kAsTuple);
      if (rec) break;
      drained += got;
    }
  }

  // `res` must outlive the call (no by-value coroutine parameters here).
  asio::awaitable<void> refuse(http::Response& res) {
    // Refusals always close the connection, and lingering happens only if the answer went out.
    res.keep_alive(false);
    res.prepare_payload();
    bool written = co_await write(res);
    if (written) co_await linger();
    co_return;
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<AdminServer> server_;
  AdminServerOptions opts_;
  tcp::endpoint peer_;
  std::string peer_ip_;
  bool idle_ = false;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  bool continue_sent_ = false;
  bool body_failed_ = false;
  bool over_limit_ = false;
  std::uint64_t body_bytes_ = 0;
  // Used for body chunks and for lingering; a view handed out by next_chunk points into it and is
  // valid only until the next read.
  char chunk_[kChunkSize];
};

}  // namespace

asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<AdminServer> server) {
  // A copy is kept because `server` is moved into the Connection, while remove_connection still
  // needs it afterwards.
  std::shared_ptr<AdminServer> srv = server;
  std::uint64_t id = 0;
  try {
    auto conn = std::make_shared<Connection>(std::move(socket), std::move(server));
    // id stays 0 if construction throws, so only a registered connection is removed.
    id = srv->add_connection(conn);
    co_await conn->run();
  } catch (const std::exception& e) {
    // An exception ends only this connection and is logged at debug.
    PLOG_DEBUG(kLogTarget, "admin connection ended", logging::field("error", e.what()));
  }
  if (id) srv->remove_connection(id);
}

}  // namespace pelmora::admin
