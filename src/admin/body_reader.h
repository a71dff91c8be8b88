// The request body as a stream of chunks, read as the handler asks for
// them, so a large upload never has to be held in memory.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace pelmora::admin {

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next bytes of the body (possibly empty), nothing at its end, or the
  // failure that broke it off (including the route's body limit). The view
  // stays valid until the next call.
  virtual boost::asio::awaitable<Result<std::optional<std::string_view>>> next() = 0;
};

}  // namespace pelmora::admin
