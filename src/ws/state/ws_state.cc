#include "ws/state/ws_state.h"

#include "ws/client/layout_cache.h"

namespace pelmora::ws::state {

Result<PreparedRuntime> prepare_runtime(config::AppConfig config,
                                        std::shared_ptr<const handset::HandsetManager> handsets,
                                        std::shared_ptr<bus::EventBus> bus,
                                        std::shared_ptr<LockedEventHandler> event_handler,
                                        const std::string& identity_document_path,
                                        const std::string& device_key_path) {
  auto ctx = secure::SecureServerCtx::load(identity_document_path, device_key_path);
  if (!ctx.ok()) return std::move(ctx).error();
  auto rx = bus->take_panel_receiver();
  if (!rx) return Error("panel receiver already taken (EventBus::take_panel_receiver)");
  auto layouts = std::make_shared<client::LayoutCache>(handsets->handsets_path);
  WsState state{
      .config = std::move(config),
      .handsets = std::move(handsets),
      .hub = std::make_shared<hub::WsHub>(),
      .bus = std::move(bus),
      .event_handler = std::move(event_handler),
      .secure_ctx = std::move(ctx).value(),
      .layouts = std::move(layouts),
      .secure_enabled = true,
      .secure_require = true,
  };
  return PreparedRuntime{std::move(state), std::move(*rx)};
}

}  // namespace pelmora::ws::state
