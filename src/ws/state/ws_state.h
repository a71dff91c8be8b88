// WsState: the shared state of the panel WebSocket service (configuration
// copy, the project model and its layout answers, the client hub, the event
// bus, the locked state engine and the server identity). Built once at start
// by prepare_runtime; the HTTP router holds one copy and every connection
// takes its own, all sharing the referenced parts.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "bus/event_bus.h"
#include "bus/locked.h"
#include "common/error.h"
#include "config/app.h"
#include "event/event_handler.h"
#include "handset/handset_manager.h"
#include "ws/hub/hub.h"
#include "ws/secure/server_ctx.h"

namespace pelmora::ws::client {
class LayoutCache;
}  // namespace pelmora::ws::client

namespace pelmora::ws::state {

using LockedEventHandler = bus::Locked<event::EventHandler>;

struct WsState {
  config::AppConfig config;
  std::shared_ptr<const handset::HandsetManager> handsets;
  std::shared_ptr<hub::WsHub> hub;
  std::shared_ptr<bus::EventBus> bus;
  std::shared_ptr<LockedEventHandler> event_handler;
  std::shared_ptr<const secure::SecureServerCtx> secure_ctx;
  // The layout answers of "handsets.json", read off the session threads.
  std::shared_ptr<client::LayoutCache> layouts;
  // The service always offers and requires the secure session, whatever
  // the configuration's ws_secure_* settings say.
  bool secure_enabled = true;
  bool secure_require = true;
};

struct PreparedRuntime {
  WsState state;
  bus::EventBus::PanelReceiver panel_rx;
};

// Reads the server identity (identity document and device key), takes the
// bus's panel receiver and creates the hub. Fails when either file cannot be
// loaded (one error naming both paths) or the receiver was taken before.
Result<PreparedRuntime> prepare_runtime(config::AppConfig config,
                                        std::shared_ptr<const handset::HandsetManager> handsets,
                                        std::shared_ptr<bus::EventBus> bus,
                                        std::shared_ptr<LockedEventHandler> event_handler,
                                        const std::string& identity_document_path,
                                        const std::string& device_key_path);

}  // namespace pelmora::ws::state
