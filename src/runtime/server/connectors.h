// Connector start-up: every enabled connector entry of the configuration
// file, read a second time, started in file order as a supervised task.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "config/connector_config.h"
#include "core/core.h"
#include "runtime/server/supervisor.h"

namespace pelmora::runtime::server {

// Builds one TCP connector, binds its listener and spawns its accept loop.
boost::asio::awaitable<Status> start_tcp_connector(const config::TcpConnectorConfig& cfg,
                                                   std::shared_ptr<core::Core> core, TransportSupervisor& supervisor);

// On failure the tasks already started are aborted and the error returned.
boost::asio::awaitable<Status> start_connectors(std::shared_ptr<core::Core> core, TransportSupervisor& supervisor);

}  // namespace pelmora::runtime::server
