// WsState: the shared state of the panel WebSocket service (configuration
// copy, the project model and its layout answers, the client hub and the
// panel outbox in front of it, the event bus, the state engine and the
// server identity). Built once at start by prepare_runtime; the HTTP router
// holds one copy and every connection shares it. Everything in it is used on
// the gateway's one thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "bus/event_bus.h"
#include "common/error.h"
#include "config/app.h"
#include "event/event_handler.h"
#include "handset/handset_manager.h"
#include "ws/hub/hub.h"
#include "ws/panel/outbox.h"
#include "ws/secure/server_ctx.h"

namespace pelmora::ws::client {
class LayoutCache;
}  // namespace pelmora::ws::client

namespace pelmora::ws::state {

struct WsState {
  config::AppConfig config;
  std::shared_ptr<const handset::HandsetManager> handsets;
  std::shared_ptr<hub::WsHub> hub;
  // Where every panel message leaves for the hub.
  std::shared_ptr<panel::PanelOutbox> outbox;
  std::shared_ptr<bus::EventBus> bus;
  std::shared_ptr<event::EventHandler> event_handler;
  std::shared_ptr<const secure::SecureServerCtx> secure_ctx;
  // The layout answers of "handsets.json", read on the blocking pool.
  std::shared_ptr<client::LayoutCache> layouts;
};

struct PreparedRuntime {
  WsState state;
  bus::PanelReceiver panel_rx;
};

// Reads the server identity (identity document and device key), takes the
// bus's panel receiver and creates the hub and its outbox; layouts are read
// on `blocking`. Fails when either file cannot be loaded (one error naming
// both paths) or the receiver was taken before.
Result<PreparedRuntime> prepare_runtime(config::AppConfig config,
                                        std::shared_ptr<const handset::HandsetManager> handsets,
                                        std::shared_ptr<bus::EventBus> bus,
                                        std::shared_ptr<event::EventHandler> event_handler,
                                        const boost::asio::thread_pool::executor_type& blocking,
                                        const std::string& identity_document_path,
                                        const std::string& device_key_path);

}  // namespace pelmora::ws::state
