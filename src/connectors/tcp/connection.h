// The life of one accepted controller connection: set-up (writer task,
// ui.event forwarder), the frame loop reading and dispatching one line at a
// time, and the close (forwarder stopped, session released, writer drained
// within 1 s).
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.h"
#include "connectors/tcp/connector.h"
#include "connectors/tcp/session_store.h"

namespace pelmora::connectors::tcp {

// Serves the connection to its end; success, or the error that ended it.
// Runs on the socket's executor, which must be a strand.
boost::asio::awaitable<Status> handle_connection(boost::asio::ip::tcp::socket socket, TcpConnector connector,
                                                 std::shared_ptr<SessionStore> store);

// Connections of this process being served right now (all connectors);
// a diagnostic, and what an orderly test teardown waits for.
size_t active_connections();

}  // namespace pelmora::connectors::tcp
