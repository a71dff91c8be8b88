// What start-up builds once and keeps until exit: the merged HTTP and
// WebSocket router, the event bus and the state engine; plus the
// listener address and the start-up line.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bus/event_bus.h"
#include "common/error.h"
#include "config/app.h"
#include "event/event_handler.h"
#include "handset/handset_manager.h"
#include "http/router.h"

namespace pelmora::runtime::server {

struct RuntimeServices {
  http::Router router;
  std::shared_ptr<bus::EventBus> event_bus;
  std::shared_ptr<event::EventHandler> event_handler;
};

// HTTP router, bus, engine (with the delta-filter bypass flag copied in) and
// WebSocket router (whose panel dispatcher starts running on `executor`),
// merged; layouts are read on `blocking`.
Result<RuntimeServices> build_runtime_services(const boost::asio::any_io_executor& executor,
                                               const boost::asio::thread_pool::executor_type& blocking,
                                               const config::AppConfig& cfg,
                                               std::shared_ptr<const handset::HandsetManager> handsets);

// host ":" port as an IP literal socket address (IPv6 in brackets).
Result<boost::asio::ip::tcp::endpoint> bind_addr(const config::AppConfig& cfg);

// The start-up line, without its line feed.
std::string startup_message(const config::AppConfig& cfg, const boost::asio::ip::tcp::endpoint& addr,
                            const std::string& assets_dir);

}  // namespace pelmora::runtime::server
