// WsState: what every connection of the panel WebSocket service shares (a
// copy of the configuration, the gateway's core, the layout answers, the
// server identity and the blocking pool). Built once at start
// (bootstrap::prepare_runtime); the HTTP router holds one copy. Everything in
// it is used on the gateway's one thread.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "config/app.h"
#include "core/core.h"
#include "ws/secure/server_ctx.h"

namespace pelmora::ws::client {
class LayoutCache;
}  // namespace pelmora::ws::client

namespace pelmora::ws {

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

}  // namespace pelmora::ws
