#include "http/session.h"

#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/text.h"
#include "http/address.h"
#include "http/body_writer.h"
#include "http/path.h"
#include "http/router.h"
#include "logging/log.h"

namespace pelmora::http {

namespace {

constexpr std::string_view kLogTarget = "pelmora_server::http::session";

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The answer for a request the parser refused, or nothing when the peer
// simply went away.
std::optional<HttpStatus> status_for_read_error(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return HttpStatus::request_header_fields_too_large;
  if (ec == bhttp::error::body_limit) return HttpStatus::payload_too_large;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return HttpStatus::bad_request;
  }
  return std::nullopt;
}

class Session {
 public:
  Session(tcp::socket socket, std::shared_ptr<const Router> router, ServeOptions options)
      : stream_(std::move(socket)), router_(std::move(router)), options_(options) {
    beast::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec);
    peer_ip_ = peer_ip_text(peer_.address());
  }

  asio::awaitable<void> run() {
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
      parser.body_limit(options_.body_limit);

      stream_.expires_after(options_.read_timeout);
      auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, kAsTuple);
      if (!ec && !parser.is_done()) ec = co_await read_body(parser);
      if (ec) {
        if (auto status = status_for_read_error(ec)) co_await refuse(*status);
        co_return;
      }

      Request request = parser.release();
      TargetParts target = split_target(request.target());
      Router::Match match = router_->match(request.method(), target.path);
      if (match.kind == Router::Match::Kind::kUpgrade && beast::websocket::is_upgrade(request)) {
        hand_over(std::move(request), std::move(match));
        co_return;
      }

      Response response = co_await answer(request, target, match);
      bool keep_alive = request.keep_alive();
      response.version(request.version());
      response.keep_alive(keep_alive);
      response.prepare_payload();
      if (request.method() == Verb::head) response.body() = {};  // Content-Length stays

      if (logging::enabled(logging::Level::kDebug, kLogTarget)) {
        PLOG_DEBUG(kLogTarget, "http request", logging::field("method", request.method_string()),
                   logging::field("path", text::escape_control(target.path)),
                   logging::field("status", response.result_int()), logging::field("peer", peer_ip_));
      }

      stream_.expires_after(options_.write_timeout);
      auto [wec, wn] = co_await bhttp::async_write(stream_, response, kAsTuple);
      if (wec) co_return;
      if (!keep_alive) {
        close_gracefully();
        co_return;
      }
    }
  }

 private:
  // Reads the body, first answering "Expect: 100-continue" once the header
  // passed its checks, so the client does not stall.
  asio::awaitable<beast::error_code> read_body(bhttp::request_parser<bhttp::string_body>& parser) {
    auto& header = parser.get();
    if (beast::iequals(header[bhttp::field::expect], "100-continue")) {
      if (auto length = parser.content_length(); length && *length > options_.body_limit) {
        co_return bhttp::error::body_limit;
      }
      bhttp::response<bhttp::empty_body> cont{HttpStatus::continue_, header.version()};
      auto [ec, n] = co_await bhttp::async_write(stream_, cont, kAsTuple);
      if (ec) co_return ec;
    }
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser, kAsTuple);
    co_return ec;
  }

  asio::awaitable<Response> answer(const Request& request, const TargetParts& target, const Router::Match& match) {
    using Kind = Router::Match::Kind;
    switch (match.kind) {
      case Kind::kBadPath:
        co_return make_empty(HttpStatus::bad_request);
      case Kind::kNotFound:
        co_return make_empty(HttpStatus::not_found);
      case Kind::kMethodNotAllowed: {
        Response res = make_empty(HttpStatus::method_not_allowed);
        res.set(bhttp::field::allow, match.allow);
        co_return res;
      }
      case Kind::kUpgrade: {
        // A WebSocket path asked for without the upgrade.
        Response res = make_empty(HttpStatus::upgrade_required);
        res.set(bhttp::field::connection, "Upgrade");
        res.set(bhttp::field::upgrade, "websocket");
        co_return res;
      }
      case Kind::kHandler:
      case Kind::kFallback:
        break;
    }
    RequestContext ctx{request, target.path, target.query, match.params, peer_, peer_ip_};
    try {
      co_return co_await (*match.handler)(ctx);
    } catch (const std::exception& e) {
      PLOG_ERROR(kLogTarget, "http handler failed", logging::field("error", e.what()),
                 logging::field("path", text::escape_control(target.path)));
    }
    co_return make_empty(HttpStatus::internal_server_error);
  }

  void hand_over(Request request, Router::Match match) {
    stream_.expires_never();
    Upgrade up{stream_.release_socket(), std::move(request), peer_, peer_ip_, std::move(match.params)};
    try {
      (*match.upgrade)(std::move(up));
    } catch (const std::exception& e) {
      PLOG_ERROR(kLogTarget, "websocket handover failed", logging::field("error", e.what()));
    }
  }

  // An error answer ends the connection; the unread rest of the request is
  // drained for a moment so the client sees the answer rather than a reset.
  asio::awaitable<void> refuse(HttpStatus status) {
    Response res = make_empty(status);
    res.keep_alive(false);
    res.prepare_payload();
    stream_.expires_after(options_.write_timeout);
    auto [ec, n] = co_await bhttp::async_write(stream_, res, kAsTuple);
    if (ec) co_return;
    close_gracefully();
    stream_.expires_after(std::chrono::seconds(1));
    char scratch[4096];
    std::size_t drained = 0;
    while (drained < (1u << 20)) {
      auto [rec, got] = co_await stream_.async_read_some(asio::buffer(scratch), kAsTuple);
      if (rec) break;
      drained += got;
    }
  }

  void close_gracefully() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const Router> router_;
  ServeOptions options_;
  tcp::endpoint peer_;
  std::string peer_ip_;
};

}  // namespace

asio::awaitable<void> run_session(tcp::socket socket, std::shared_ptr<const Router> router, ServeOptions options) {
  try {
    Session session(std::move(socket), std::move(router), options);
    co_await session.run();
  } catch (const std::exception& e) {
    PLOG_DEBUG(kLogTarget, "http connection ended", logging::field("error", e.what()));
  }
}

}  // namespace pelmora::http
