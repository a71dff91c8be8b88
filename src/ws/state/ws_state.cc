/*
 * Builds the WebSocket service's shared state: it loads the server identity first, then makes the
 * layout cache over the core's handsets path and moves everything into one WsState.
 */
#include "ws/state/ws_state.h"

#include "ws/client/layout_cache.h"

namespace pelmora::ws::state {

Result<WsState> prepare_runtime(config::AppConfig config, std::shared_ptr<core::Core> core,
                                const boost::asio::thread_pool::executor_type& blocking,
                                const std::string& identity_document_path, const std::string& device_key_path) {
  auto ctx = secure::SecureServerCtx::load(identity_document_path, device_key_path);
  // A failed load returns its error unchanged, before any layout cache is made.
  if (!ctx.ok()) return std::move(ctx).error();
  auto layouts = std::make_shared<client::LayoutCache>(core->model().handsets_path, blocking);
  return WsState{
      .config = std::move(config),
      .core = std::move(core),
      .secure_ctx = std::move(ctx).value(),
      .layouts = std::move(layouts),
      .blocking = blocking,
  };
}

}  // namespace pelmora::ws::state
