// RequestBody: the body of a request on a streamed route, read only when
// the route asks for it. The route can check the head first and answer
// without reading a byte; a large body never has to be held in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include "common/error.h"

namespace pelmora::http {

class RequestBody {
 public:
  // What broke a body off.
  enum class Failure {
    kNone,
    kTooLarge,        // more than the route's limit
    kFieldsTooLarge,  // a chunked body's trailer (or one chunk line) over its limit
    kMalformed,       // not valid HTTP framing
    kBroken,          // the connection failed, timed out or ended early
  };

  virtual ~RequestBody() = default;

  // The length the head declares, when it declares one.
  virtual std::optional<std::uint64_t> content_length() const = 0;

  // The next bytes of the body (possibly empty), nothing at its end, or the
  // failure that broke it off; more than `limit` bytes in all is kTooLarge.
  // The first call answers "Expect: 100-continue". The view stays valid
  // until the next call.
  virtual boost::asio::awaitable<Result<std::optional<std::string_view>>> next(std::uint64_t limit) = 0;

  // kNone until a call to next() failed.
  virtual Failure failure() const = 0;

  // Whether the peer has closed the connection (or it broke), looked up now
  // without reading anything (see peer_gone()).
  virtual bool peer_closed() const = 0;
};

// Reads the rest of the body, at most `limit` bytes, keeping it when `keep`
// is given. A declared length over the limit is kTooLarge at once, before
// anything is read or "100 Continue" is written. kNone on success.
boost::asio::awaitable<RequestBody::Failure> consume_body(RequestBody& body, std::uint64_t limit, std::string* keep);

// The whole body, or what broke it off.
boost::asio::awaitable<std::variant<std::string, RequestBody::Failure>> read_whole_body(RequestBody& body,
                                                                                        std::uint64_t limit);

// The status that refuses a request whose body failed this way: 413, 431 or
// 400; nothing when the connection itself is gone.
std::optional<boost::beast::http::status> refusal_status(RequestBody::Failure failure);

}  // namespace pelmora::http
