// Assembly of the panel WebSocket service at start: the shared WsState and
// a router with one WebSocket route per configured path.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "common/error.h"
#include "config/app.h"
#include "core/core.h"
#include "http/router.h"
#include "ws/ws_state.h"

namespace pelmora::ws::bootstrap {

struct WsRouter {
  http::Router router;
  // The state every route hands to its connections.
  std::shared_ptr<const WsState> state;
};

// Reads the server identity (identity document and device key); layouts are
// read on `blocking`. Fails when either file cannot be loaded (one error
// naming both paths).
Result<WsState> prepare_runtime(config::AppConfig config, std::shared_ptr<core::Core> core,
                                const boost::asio::thread_pool::executor_type& blocking,
                                const std::string& identity_document_path, const std::string& device_key_path);

// Builds the WsState (prepare_runtime, layouts read on `blocking`; its error
// is returned unchanged) and adds a GET upgrade route for each of
// `config.ws_paths`. A path that does not begin with "/", holds route
// pattern characters ("{", "}", "*") or repeats another is refused.
Result<WsRouter> build_ws_router(config::AppConfig config, std::shared_ptr<core::Core> core,
                                 const boost::asio::thread_pool::executor_type& blocking,
                                 const std::string& identity_document_path, const std::string& device_key_path);

}  // namespace pelmora::ws::bootstrap
