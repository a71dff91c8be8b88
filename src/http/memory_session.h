// One HTTP session over an in-memory stream, for tests and fuzz targets of
// the session code itself (head, body, chunked trailers, limits): no
// socket, no timers, no WebSocket hand-over.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/server.h"

namespace pelmora::http {

// The client sends `input` and then closes its side; the result is
// everything the session wrote before it ended. Runs the session (and the
// router's handlers) to completion on a private io_context. With `piece`
// set, each read and each write of the session moves at most that many
// bytes, so messages cross read and write boundaries anywhere. Throws
// std::logic_error when the session is left waiting on nothing instead of
// ending.
std::string exchange_in_memory(std::shared_ptr<const Router> router, ServeOptions options, std::string_view input,
                               std::size_t piece = 0);

}  // namespace pelmora::http
