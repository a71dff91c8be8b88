// WsState: the shared state of the panel WebSocket service (configuration
// copy, the gateway's core, the layout answers and the server identity).
// Built once at start by prepare_runtime; the HTTP router holds one copy and
// every connection shares it. Everything in it is used on the gateway's one
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "common/error.h"
#include "config/app.h"
#include "core/core.h"
#include "ws/secure/server_ctx.h"

namespace pelmora::ws::client {
class LayoutCache;
}  // namespace pelmora::ws::client

namespace pelmora::ws::state {

struct WsState {
  config::AppConfig config;
  std::shared_ptr<core::Core> core;
  std::shared_ptr<const secure::SecureServerCtx> secure_ctx;
  // The layout answers of "handsets.json", read on the blocking pool.
  std::shared_ptr<client::LayoutCache> layouts;
  // The blocking pool, where large panel messages are sealed (without it,
  // in a harness that builds this by hand, they are sealed on the thread).
  std::optional<boost::asio::thread_pool::executor_type> blocking;
};

// Reads the server identity (identity document and device key); layouts are
// read on `blocking`. Fails when either file cannot be loaded (one error
// naming both paths).
Result<WsState> prepare_runtime(config::AppConfig config, std::shared_ptr<core::Core> core,
                                const boost::asio::thread_pool::executor_type& blocking,
                                const std::string& identity_document_path, const std::string& device_key_path);

}  // namespace pelmora::ws::state
