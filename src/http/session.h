// One HTTP connection: reads requests, dispatches them through the router
// and writes the answers until the peer closes, an error, a drain, or a
// WebSocket route takes the socket over. The same session runs over other
// streams (see http/session_loop.h).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/router.h"
#include "http/serve_options.h"

namespace pelmora::http {

class Drain;

// Runs on the socket's executor; `drain` may be null. Never throws:
// whatever is thrown inside ends this connection alone and is logged.
boost::asio::awaitable<void> run_session(Socket socket, std::shared_ptr<const Router> router, ServeOptions options,
                                         std::shared_ptr<Drain> drain);

}  // namespace pelmora::http
