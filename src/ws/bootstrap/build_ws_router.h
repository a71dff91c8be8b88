// Assembly of the panel WebSocket service at start: the shared WsState, the
// panel dispatcher task and a router with one WebSocket route per
// configured path.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bus/event_bus.h"
#include "common/error.h"
#include "config/app.h"
#include "handset/handset_manager.h"
#include "http/router.h"
#include "ws/state/ws_state.h"

namespace pelmora::ws::bootstrap {

struct WsRouter {
  http::Router router;
  // The state every route hands to its connections.
  std::shared_ptr<const state::WsState> state;
};

// Builds the WsState (prepare_runtime, layouts read on `blocking`; its error
// is returned unchanged), starts the panel dispatcher detached on
// `executor`, and adds a GET upgrade route for each of `config.ws_paths`. A path that does not
// begin with "/", holds route pattern characters ("{", "}", "*") or repeats
// another is refused.
Result<WsRouter> build_ws_router(const boost::asio::any_io_executor& executor, config::AppConfig config,
                                 std::shared_ptr<const handset::HandsetManager> handsets,
                                 std::shared_ptr<bus::EventBus> bus,
                                 std::shared_ptr<event::EventHandler> event_handler,
                                 const boost::asio::thread_pool::executor_type& blocking,
                                 const std::string& identity_document_path, const std::string& device_key_path);

}  // namespace pelmora::ws::bootstrap
