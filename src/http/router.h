// Router: the method and path table of an HTTP service. A route pattern is
// a literal path, or a literal prefix ending in a wildcard ("*name", the rest
// of the path at any depth, possibly empty); an exact route wins over a
// wildcard, a longer prefix over a shorter one. Each route holds one handler
// per method, or is a WebSocket route that takes the connection over. A
// guard may stand in front of a router's routes (a bearer check, say): it
// sees the request head before the route's handler, and before the answer
// 405 to another method. A fallback answers every path no route matches; a
// streamed fallback takes the request before its body is read.
// Handlers carry their shared state in their own captures (for example a
// std::shared_ptr<const HttpState>); the router holds them for as long as
// it lives.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/error.h"
#include "http/body.h"
#include "http/request_body.h"

namespace pelmora::http {

using Verb = boost::beast::http::verb;
using HttpStatus = boost::beast::http::status;
using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<Body>;

// The route's wildcard, decoded, when it has one: {name, rest of the path}.
using Params = std::vector<std::pair<std::string, std::string>>;

// What a handler sees of one request.
struct RequestContext {
  const Request& request;
  std::string_view path;   // the target's path, still percent-encoded
  std::string_view query;  // after "?", empty when there is none
  const Params& params;    // percent-decoded, valid UTF-8
  const boost::asio::ip::tcp::endpoint& peer;
  const std::string& peer_ip;  // peer_ip_text of the peer address

  // The decoded rest of the path under the route's wildcard of that name,
  // nullptr when the route has none.
  const std::string* param(std::string_view name) const;
};

// A handler sees the request with its whole body already read (within the
// server's body limit; over it the server answers 413 itself).
using Handler = std::function<Response(const RequestContext&)>;
using AsyncHandler = std::function<boost::asio::awaitable<Response>(const RequestContext&)>;
// A streamed handler is called once the head is read (the context's body is
// empty) and reads the body itself, with its own limit, if it wants it.
using StreamHandler = std::function<boost::asio::awaitable<Response>(const RequestContext&, RequestBody&)>;
// A guard sees the head of a request for one of its routes; an answer it
// gives stands in for the route's.
using Guard = std::function<std::optional<Response>(const RequestContext&)>;

// Every connection runs on its io_context's own executor type, so that no
// handler of it is type-erased.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

// A connection handed over by a WebSocket route: the socket (no time limit
// set), the parsed upgrade request, and the peer. The HTTP session has
// ended when the handler runs; the handler starts its own session (for
// example with co_spawn on the socket's executor) and returns.
struct Upgrade {
  Socket socket;
  Request request;
  boost::asio::ip::tcp::endpoint peer;
  std::string peer_ip;
  Params params;
};
using UpgradeHandler = std::function<void(Upgrade&&)>;

// Builders for the common answers.
Response make_response(HttpStatus status, std::string content_type, std::string body);
Response make_empty(HttpStatus status);
// 405 with the methods the path takes, e.g. "GET, HEAD".
Response make_method_not_allowed(std::string_view allow);

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a handler for `method` on `pattern`. Fails on a malformed pattern
  // or when the route already has a handler (or a WebSocket route) for the
  // method, or a guard. A GET handler also answers HEAD, without the body.
  Status add(Verb method, std::string_view pattern, Handler handler);
  // The same for a handler that reads the body itself.
  Status add_stream(Verb method, std::string_view pattern, StreamHandler handler);
  // A WebSocket route: GET upgrade requests on `pattern` are handed over;
  // a GET without the upgrade headers is answered 426.
  Status add_upgrade(std::string_view pattern, UpgradeHandler handler);
  // Puts `guard` in front of every route this router holds; they must all
  // be streamed ones, so that it runs before any body byte is read, and
  // have no guard yet. A guarded path takes no further handler, here or
  // through merge().
  Status guard(Guard guard);
  // The answer for every path that no route matches (any method).
  void set_fallback(Handler handler);
  // A streamed fallback also takes the requests whose target is not a path
  // (they are its to judge), instead of the 400 they get otherwise.
  void set_stream_fallback(StreamHandler handler);

  // Moves every route of `other` into this router. This router's fallback
  // stays; `other`'s is taken only when this one has none. Fails, leaving
  // this router unchanged, when a pattern and method are claimed by both.
  Status merge(Router other);

  // The outcome of looking up one request.
  struct Match {
    enum class Kind { kHandler, kUpgrade, kMethodNotAllowed, kFallback, kNotFound, kBadPath };
    Kind kind = Kind::kNotFound;
    const AsyncHandler* handler = nullptr;  // kHandler or kFallback, the body read whole first
    // kHandler or kFallback for a handler that reads the body itself; with
    // kMethodNotAllowed on a path whose handlers all do, the answer 405
    // (after its guard) that reads no body either.
    const StreamHandler* stream = nullptr;
    const UpgradeHandler* upgrade = nullptr;
    Params params;
    std::string allow;  // for kMethodNotAllowed, e.g. "GET, HEAD"
  };
  // Looks up `method` on a request path (without query, still encoded).
  // kBadPath: a wildcard that does not decode to UTF-8 text.
  Match match(Verb method, std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmora::http
