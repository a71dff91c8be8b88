// One admin HTTP connection: reads requests, routes them (bearer check,
// body limits, JSON and multipart bodies), writes the answers, until the
// peer closes, an error, or the server drains.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "admin/server.h"

namespace pelmora::admin {

// Runs on the socket's executor, which must be the connection's strand.
// Never throws.
boost::asio::awaitable<void> run_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<AdminServer> server);

}  // namespace pelmora::admin
