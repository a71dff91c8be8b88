// Connector start-up: every enabled connector entry of the configuration
// file, read a second time, started in file order as a supervised task.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "bus/event_bus.h"
#include "common/error.h"
#include "config/connector_config.h"
#include "event/event_handler.h"
#include "handset/handset_manager.h"
#include "runtime/server/supervisor.h"

namespace pelmora::runtime::server {

// Builds one TCP connector, binds its listener and spawns its accept loop.
boost::asio::awaitable<Status> start_tcp_connector(const config::TcpConnectorConfig& cfg,
                                                   std::shared_ptr<bus::EventBus> bus,
                                                   std::shared_ptr<const handset::HandsetManager> handsets,
                                                   std::shared_ptr<event::EventHandler> event_handler,
                                                   TransportSupervisor& supervisor);

// On failure the tasks already started are aborted and the error returned.
boost::asio::awaitable<Status> start_connectors(std::shared_ptr<bus::EventBus> bus,
                                                std::shared_ptr<const handset::HandsetManager> handsets,
                                                std::shared_ptr<event::EventHandler> event_handler,
                                                TransportSupervisor& supervisor);

}  // namespace pelmora::runtime::server
