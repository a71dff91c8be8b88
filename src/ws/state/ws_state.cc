#include "ws/state/ws_state.h"

#include "ws/client/layout_cache.h"

namespace pelmora::ws::state {

Result<PreparedRuntime> prepare_runtime(config::AppConfig config,
                                        std::shared_ptr<const handset::HandsetManager> handsets,
                                        std::shared_ptr<bus::EventBus> bus,
                                        std::shared_ptr<event::EventHandler> event_handler,
                                        const boost::asio::thread_pool::executor_type& blocking,
                                        const std::string& identity_document_path,
                                        const std::string& device_key_path) {
  auto ctx = secure::SecureServerCtx::load(identity_document_path, device_key_path);
  if (!ctx.ok()) return std::move(ctx).error();
  auto rx = bus->take_panel_receiver();
  if (!rx) return Error("panel receiver already taken (EventBus::take_panel_receiver)");
  auto layouts = std::make_shared<client::LayoutCache>(handsets->handsets_path, blocking);
  auto hub = std::make_shared<hub::WsHub>();
  WsState state{
      .config = std::move(config),
      .handsets = std::move(handsets),
      .hub = hub,
      .outbox = std::make_shared<panel::PanelOutbox>(hub),
      .bus = std::move(bus),
      .event_handler = std::move(event_handler),
      .secure_ctx = std::move(ctx).value(),
      .layouts = std::move(layouts),
  };
  return PreparedRuntime{std::move(state), std::move(*rx)};
}

}  // namespace pelmora::ws::state
