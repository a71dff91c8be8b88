// One HTTP session over an in-memory stream, for tests and fuzz targets of
// the session code itself (head, body, chunked trailers, limits): no
// socket, no timers, no WebSocket hand-over. The session template is
// instantiated here, for Beast's test stream, so the server carries none
// of it.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "http/serve_options.h"
#include "http/session_loop.h"

namespace pelmora::testing {

// The client sends `input` and then closes its side; the result is
// everything the session wrote before it ended. Runs the session (and the
// router's handlers) to completion on a private io_context. With `piece`
// set, each read and each write of the session moves at most that many
// bytes, so messages cross read and write boundaries anywhere. Throws
// std::logic_error when the session is left waiting on nothing instead of
// ending.
inline std::string exchange_in_memory(std::shared_ptr<const http::Router> router, http::ServeOptions options,
                                      std::string_view input, std::size_t piece = 0) {
  boost::asio::io_context ioc;
  boost::beast::test::stream server(ioc);
  boost::beast::test::stream client(ioc);
  server.connect(client);
  if (piece != 0) {
    server.read_size(piece);
    server.write_size(piece);
  }
  server.append(input);
  server.close_remote();
  bool ended = false;
  boost::asio::co_spawn(ioc, http::detail::run_session_on(std::move(server), std::move(router), options, nullptr),
                        [&ended](std::exception_ptr) { ended = true; });
  ioc.run();
  if (!ended) throw std::logic_error("in-memory http session stopped without ending");
  return std::string(client.str());
}

}  // namespace pelmora::testing
