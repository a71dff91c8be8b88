// The HTTP/1.1 session as a template over its stream, so that one session
// serves TCP connections and in-memory streams alike.
//
// To drive a session over another stream, include this header in one
// translation unit and co_spawn
//     run_session_on(std::move(stream), router, options, nullptr)
// on the stream's executor (tests/testing/memory_session.h does it for
// Beast's test stream). The stream needs async_read_some,
// async_write_some, get_executor() and close(); deadlines
// (expires_after), the peer address, the half-close (socket()) and the
// WebSocket hand-over (release_socket()) are used when the stream has
// them, as beast::tcp_stream does.
//
// The parser is fed from the session's own coroutine rather than by Beast's
// composed read: Beast throws std::length_error for a header or trailer
// field it cannot hold, and from inside a composed operation that exception
// would escape every coroutine and end the run loop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/text.h"
#include "http/address.h"
#include "http/body_writer.h"
#include "http/drain.h"
#include "http/path.h"
#include "http/peer.h"
#include "http/request_body.h"
#include "http/router.h"
#include "http/serve_options.h"
#include "logging/log.h"

namespace pelmora::http::detail {

inline constexpr std::string_view kSessionLogTarget = "pelmora_server::http::session";

// What a stream offers beyond reading and writing.
template <class Stream>
void set_deadline(Stream& s, std::chrono::milliseconds limit) {
  if constexpr (requires { s.expires_after(limit); }) s.expires_after(limit);
}

template <class Stream>
boost::asio::ip::tcp::endpoint peer_of(Stream& s) {
  if constexpr (requires { s.socket().remote_endpoint(); }) {
    boost::system::error_code ec;
    auto peer = s.socket().remote_endpoint(ec);
    if (!ec) return peer;
  }
  return {};
}

// Stops sending; the peer sees the end of the stream.
template <class Stream>
void shutdown_send(Stream& s) {
  boost::system::error_code ec;
  if constexpr (requires { s.socket().shutdown(boost::asio::socket_base::shutdown_send, ec); }) {
    s.socket().shutdown(boost::asio::socket_base::shutdown_send, ec);
  } else {
    s.close();
  }
}

template <class Stream>
bool peer_has_closed(Stream& s) {
  if constexpr (requires { s.socket().native_handle(); }) {
    return !s.socket().is_open() || peer_gone(s.socket().native_handle());
  } else {
    return false;
  }
}

// How a read of the request ended, as the body failure it amounts to.
inline RequestBody::Failure classify_read_error(const boost::beast::error_code& ec) {
  namespace bhttp = boost::beast::http;
  if (ec == bhttp::error::header_limit) return RequestBody::Failure::kFieldsTooLarge;
  if (ec == bhttp::error::body_limit) return RequestBody::Failure::kTooLarge;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return RequestBody::Failure::kMalformed;
  }
  return RequestBody::Failure::kBroken;
}

template <class Stream>
class Session final : public Drain::Member {
 public:
  Session(Stream stream, std::shared_ptr<const Router> router, ServeOptions options)
      : stream_(std::move(stream)), router_(std::move(router)), options_(options), body_(*this) {
    peer_ = peer_of(stream_);
    peer_ip_ = peer_ip_text(peer_.address());
  }

  void join(std::shared_ptr<Drain> drain) {
    drain_ = std::move(drain);
    if (drain_) drain_->join(this);
  }
  ~Session() override {
    if (drain_) drain_->leave(this);
  }

  void close_if_idle() override {
    if (idle_) stream_.close();
  }

  boost::asio::awaitable<void> run() {
    for (;;) {
      if (draining()) co_return;
      idle_ = true;
      boost::beast::error_code ec = co_await read_head();
      idle_ = false;
      if (ec) {
        if (auto status = refusal_status(classify_read_error(ec))) co_await refuse(*status);
        co_return;
      }
      if (!co_await serve_request()) co_return;
    }
  }

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  static constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  static constexpr std::size_t kReadSize = 65536;
  static constexpr std::size_t kChunkSize = 65536;

  class StreamedBody final : public RequestBody {
   public:
    explicit StreamedBody(Session& s) : s_(s) {}
    std::optional<std::uint64_t> content_length() const override {
      auto length = s_.parser_->content_length();
      return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
    }
    boost::asio::awaitable<Result<std::optional<std::string_view>>> next(std::uint64_t limit) override {
      return s_.next_chunk(limit);
    }
    Failure failure() const override { return s_.failure_; }
    bool peer_closed() const override { return peer_has_closed(s_.stream_); }

   private:
    Session& s_;
  };

  bool draining() const { return drain_ && drain_->draining(); }

  boost::asio::awaitable<boost::beast::error_code> read_head() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.header_limit));
    parser_->body_limit(boost::none);  // routes have their own limits
    parser_->on_chunk_header(chunk_limit_);
    declared_ = 0;
    limit_ = UINT64_MAX;
    failure_ = RequestBody::Failure::kNone;
    body_bytes_ = 0;
    asked_more_at_ = 0;
    continue_answered_ = false;
    streaming_ = false;
    set_deadline(stream_, options_.read_timeout);
    co_return co_await parse_until([this] { return parser_->is_header_done(); });
  }

  // Answers the request whose head was read; false when the connection ends.
  boost::asio::awaitable<bool> serve_request() {
    Router::Match match = router_->match(parser_->get().method(), split_target(parser_->get().target()).path);
    Request request;
    Response response;
    bool consumed = true;
    if (match.stream) {
      streaming_ = true;
      request = Request(parser_->get().base());
      response = co_await call_streamed(*match.stream, request, match);
      consumed = parser_->is_done() && failure_ == RequestBody::Failure::kNone;
    } else {
      auto whole = co_await read_whole_body(body_, options_.body_limit);
      if (auto* failure = std::get_if<RequestBody::Failure>(&whole)) {
        if (auto status = refusal_status(*failure)) co_await refuse(*status);
        co_return false;
      }
      request = Request(std::move(parser_->release().base()), std::move(std::get<std::string>(whole)));
      if (match.kind == Router::Match::Kind::kUpgrade && boost::beast::websocket::is_upgrade(request)) {
        hand_over(std::move(request), std::move(match));
        co_return false;
      }
      response = co_await answer(request, match);
    }

    bool keep_alive = request.keep_alive() && consumed && !draining();
    response.version(request.version());
    response.keep_alive(keep_alive);
    response.prepare_payload();
    if (request.method() == Verb::head) response.body() = {};  // Content-Length stays
    if (logging::enabled(logging::Level::kDebug, kSessionLogTarget)) {
      PLOG_DEBUG(kSessionLogTarget, "http request", logging::field("method", request.method_string()),
                 logging::field("path", text::escape_control(split_target(request.target()).path)),
                 logging::field("status", response.result_int()), logging::field("peer", peer_ip_));
    }

    if (!co_await write(response)) co_return false;
    if (!consumed) {
      co_await linger();
      co_return false;
    }
    if (!keep_alive) {
      shutdown_send(stream_);
      co_return false;
    }
    co_return true;
  }

  boost::asio::awaitable<Response> answer(const Request& request, const Router::Match& match) {
    using Kind = Router::Match::Kind;
    switch (match.kind) {
      case Kind::kBadPath:
        co_return make_empty(HttpStatus::bad_request);
      case Kind::kNotFound:
        co_return make_empty(HttpStatus::not_found);
      case Kind::kMethodNotAllowed:
        co_return make_method_not_allowed(match.allow);
      case Kind::kUpgrade: {
        // A WebSocket path asked for without the upgrade.
        Response res = make_empty(HttpStatus::upgrade_required);
        res.set(boost::beast::http::field::connection, "Upgrade");
        res.set(boost::beast::http::field::upgrade, "websocket");
        co_return res;
      }
      case Kind::kHandler:
      case Kind::kFallback:
        break;
    }
    TargetParts target = split_target(request.target());
    RequestContext ctx{request, target.path, target.query, match.params, peer_, peer_ip_};
    try {
      co_return co_await (*match.handler)(ctx);
    } catch (const std::exception& e) {
      log_handler_failure(e, target.path);
    }
    co_return make_empty(HttpStatus::internal_server_error);
  }

  boost::asio::awaitable<Response> call_streamed(const StreamHandler& handler, const Request& request,
                                                 const Router::Match& match) {
    TargetParts target = split_target(request.target());
    RequestContext ctx{request, target.path, target.query, match.params, peer_, peer_ip_};
    try {
      co_return co_await handler(ctx, body_);
    } catch (const std::exception& e) {
      log_handler_failure(e, target.path);
    }
    co_return make_empty(HttpStatus::internal_server_error);
  }

  void log_handler_failure(const std::exception& e, std::string_view path) {
    PLOG_ERROR(kSessionLogTarget, "http handler failed", logging::field("error", e.what()),
               logging::field("path", text::escape_control(path)));
  }

  void hand_over(Request request, Router::Match match) {
    if constexpr (requires { stream_.release_socket(); }) {
      stream_.expires_never();
      Upgrade up{stream_.release_socket(), std::move(request), peer_, peer_ip_, std::move(match.params)};
      try {
        (*match.upgrade)(std::move(up));
      } catch (const std::exception& e) {
        PLOG_ERROR(kSessionLogTarget, "websocket handover failed", logging::field("error", e.what()));
      }
    }
    // A stream that cannot be handed over just ends.
  }

  // The next piece of the body for a streamed route (or for reading it whole).
  boost::asio::awaitable<Result<std::optional<std::string_view>>> next_chunk(std::uint64_t limit) {
    using Failure = RequestBody::Failure;
    if (failure_ != Failure::kNone) co_return Error("request body already failed");
    if (parser_->is_done()) co_return std::optional<std::string_view>();
    if (!continue_answered_) {
      continue_answered_ = true;
      parser_->eager(true);
      // Only now, after the route has checked the head. An HTTP/1.0 client
      // knows no interim answer and would take it for the final one.
      if (parser_->get().version() >= 11 &&
          boost::beast::iequals(parser_->get()[boost::beast::http::field::expect], "100-continue")) {
        boost::beast::http::response<boost::beast::http::empty_body> cont{HttpStatus::continue_, 11};
        if (streaming_) set_deadline(stream_, options_.write_timeout);
        auto [ec, n] = co_await boost::beast::http::async_write(stream_, cont, kAsTuple);
        if (ec) co_return fail(Failure::kBroken, ec.message());
      }
    }
    limit_ = limit;
    if (!chunk_) chunk_ = std::make_unique<char[]>(kChunkSize);
    auto& body = parser_->get().body();
    body.data = chunk_.get();
    body.size = kChunkSize;
    // A body taken whole stays under the deadline of its head.
    if (streaming_) set_deadline(stream_, options_.body_read_timeout);
    boost::beast::error_code ec =
        co_await parse_until([&] { return parser_->is_done() || body.size < kChunkSize; });
    if (ec) co_return fail(classify_read_error(ec), ec.message());
    std::size_t got = kChunkSize - body.size;
    body_bytes_ += got;
    if (body_bytes_ > limit) co_return fail(Failure::kTooLarge, "length limit exceeded");
    co_return std::optional<std::string_view>(std::string_view(chunk_.get(), got));
  }

  // A chunk whose declared size takes the body past the route's limit is
  // refused on its header, as a Content-Length over the limit is, rather
  // than waited for.
  struct ChunkLimit {
    Session* s;
    void operator()(std::uint64_t size, boost::beast::string_view, boost::beast::error_code& ec) {
      s->declared_ = size > UINT64_MAX - s->declared_ ? UINT64_MAX : s->declared_ + size;
      if (s->declared_ > s->limit_) ec = boost::beast::http::error::body_limit;
    }
  };

  Error fail(RequestBody::Failure failure, std::string message) {
    failure_ = failure;
    return Error(std::move(message));
  }

  // Feeds the parser from the buffer, reading more whenever it needs more,
  // until `enough()` holds or the request fails.
  template <class Enough>
  boost::asio::awaitable<boost::beast::error_code> parse_until(Enough enough) {
    namespace bhttp = boost::beast::http;
    for (;;) {
      if (buffer_.size() != 0 && !holds_back_last_chunk()) {
        boost::beast::error_code ec;
        std::size_t used = put(ec);
        buffer_.consume(used);
        asked_more_at_ = ec == bhttp::error::need_more ? buffer_.size() : 0;
        if (ec == bhttp::error::need_buffer) co_return boost::beast::error_code();
        if (ec && ec != bhttp::error::need_more) co_return ec;
        if (enough()) co_return boost::beast::error_code();
        if (!ec && used != 0 && buffer_.size() != 0) continue;
      }
      // The head has its own limit in the parser; after it only a chunk line
      // or the trailer waits here unparsed, and never more than its limit.
      std::size_t room = kReadSize;
      if (parser_->is_header_done()) {
        if (buffer_.size() >= options_.trailer_limit) co_return bhttp::error::header_limit;
        room = std::min(room, options_.trailer_limit - buffer_.size());
      }
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), kAsTuple);
      buffer_.commit(n);
      if (ec == boost::asio::error::eof && n == 0) {
        if (!parser_->got_some()) co_return bhttp::error::end_of_stream;
        boost::beast::error_code eof_ec;
        parser_->put_eof(eof_ec);
        if (eof_ec) co_return eof_ec;
        co_return enough() ? boost::beast::error_code() : bhttp::error::partial_message;
      }
      if (ec && ec != boost::asio::error::eof) co_return ec;
    }
  }

  // Beast 1.81 asserts that a last chunk it parses again holds five bytes,
  // yet asks for more when it has seen "0\r\n" alone: handed one byte more
  // it aborts in a build that keeps assertions. Four bytes there cannot end
  // the body, so they wait for the fifth (or the end of the stream).
  bool holds_back_last_chunk() const {
    return asked_more_at_ == 3 && buffer_.size() == 4 && parser_->is_header_done() && parser_->chunked();
  }

  std::size_t put(boost::beast::error_code& ec) {
    try {
      return parser_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      // Beast's fields hold at most 65,533 bytes per name or value and throw
      // beyond: the field is too large like any other.
      ec = boost::beast::http::error::header_limit;
      return 0;
    }
  }

  // Writes part by part, each with its own deadline, so a long answer is not
  // cut off by one overall limit.
  boost::asio::awaitable<bool> write(Response& response) {
    boost::beast::http::response_serializer<Body> serializer(response);
    while (!serializer.is_done()) {
      set_deadline(stream_, options_.write_timeout);
      auto [ec, n] = co_await boost::beast::http::async_write_some(stream_, serializer, kAsTuple);
      if (ec) co_return false;
    }
    co_return true;
  }

  // An error answer ends the connection.
  boost::asio::awaitable<void> refuse(HttpStatus status) {
    Response response = make_empty(status);
    response.keep_alive(false);
    response.prepare_payload();
    if (co_await write(response)) co_await linger();
  }

  // After answering without reading the whole request: stop sending and read
  // a little of what is still coming, so the client sees the answer rather
  // than a reset.
  boost::asio::awaitable<void> linger() {
    shutdown_send(stream_);
    set_deadline(stream_, std::chrono::milliseconds(1000));
    char scratch[4096];
    std::size_t drained = 0;
    while (drained < (1u << 20)) {
      auto [ec, got] = co_await stream_.async_read_some(boost::asio::buffer(scratch), kAsTuple);
      if (ec) break;
      drained += got;
    }
  }

  Stream stream_;
  std::shared_ptr<const Router> router_;
  ServeOptions options_;
  StreamedBody body_;
  std::shared_ptr<Drain> drain_;
  boost::asio::ip::tcp::endpoint peer_;
  std::string peer_ip_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::unique_ptr<char[]> chunk_;
  std::uint64_t body_bytes_ = 0;
  std::uint64_t declared_ = 0;        // chunk sizes declared so far
  std::uint64_t limit_ = UINT64_MAX;  // the route's body limit, once it reads
  ChunkLimit chunk_limit_{this};
  std::size_t asked_more_at_ = 0;  // bytes left unparsed when the parser last asked for more
  RequestBody::Failure failure_ = RequestBody::Failure::kNone;
  bool idle_ = false;
  bool streaming_ = false;
  bool continue_answered_ = false;
};

// One connection over `stream`; see the comment at the top. Never throws.
template <class Stream>
boost::asio::awaitable<void> run_session_on(Stream stream, std::shared_ptr<const Router> router, ServeOptions options,
                                            std::shared_ptr<Drain> drain) {
  try {
    auto session = std::make_shared<Session<Stream>>(std::move(stream), std::move(router), options);
    session->join(std::move(drain));
    co_await session->run();
  } catch (const std::exception& e) {
    PLOG_WARN(kSessionLogTarget, "http connection failed", logging::field("error", e.what()));
  } catch (...) {
    PLOG_WARN(kSessionLogTarget, "http connection failed", logging::field("error", "unknown exception"));
  }
}

}  // namespace pelmora::http::detail
