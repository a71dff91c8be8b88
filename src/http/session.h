// One HTTP connection: reads requests, dispatches them through the router
// and writes the answers until the peer closes, an error, or a WebSocket
// route takes the socket over.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server.h"

namespace pelmora::http {

// Runs on the socket's executor, which must be the connection's strand.
// Never throws.
boost::asio::awaitable<void> run_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                                         ServeOptions options);

}  // namespace pelmora::http
