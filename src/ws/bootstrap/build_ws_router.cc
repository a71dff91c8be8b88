/*
 * Builds the WebSocket part of the HTTP router. Every configured path is checked first. Then the
 * secure server context and a layout cache are loaded into one shared, immutable WsState. An
 * upgrade route is registered for each path, handing each upgrade to ws_upgrade with that state.
 * Because the paths are checked before anything is loaded, a bad path fails before the identity
 * and key paths are read.
 */
#include "ws/bootstrap/build_ws_router.h"

#include "ws/client/layout_cache.h"
#include "ws/transport/ws_upgrade.h"

namespace pelmora::ws::bootstrap {

namespace {

Status check_path(const std::string& path) {
  if (!path.starts_with("/")) return Error("WebSocket path `" + path + "` must begin with \"/\"");
  if (path.find_first_of("{}*") != std::string::npos) {
    return Error("WebSocket path `" + path + "` must not contain \"{\", \"}\" or \"*\"");
  }
  return Status::success();
}

}  // namespace

Result<WsState> prepare_runtime(config::AppConfig config, std::shared_ptr<core::Core> core,
                                const boost::asio::thread_pool::executor_type& blocking,
                                const std::string& identity_document_path, const std::string& device_key_path) {
  auto ctx = secure::SecureServerCtx::load(identity_document_path, device_key_path);
  if (!ctx.ok()) return std::move(ctx).error();
  // The cache is keyed on the model's handsets path and given the blocking executor, on which
  // layouts are read.
  auto layouts = std::make_shared<client::LayoutCache>(core->model().handsets_path, blocking);
  return WsState{
      .config = std::move(config),
      .core = std::move(core),
      .secure_ctx = std::move(ctx).value(),
      .layouts = std::move(layouts),
      .blocking = blocking,
  };
}

Result<WsRouter> build_ws_router(config::AppConfig config, std::shared_ptr<core::Core> core,
                                 const boost::asio::thread_pool::executor_type& blocking,
                                 const std::string& identity_document_path, const std::string& device_key_path) {
  // The paths are copied because config is moved into the state below, yet they are still needed
  // to register the routes.
  std::vector<std::string> paths = config.ws_paths;
  for (const std::string& path : paths) {
    if (Status s = check_path(path); !s.ok()) return std::move(s).error().context("invalid WebSocket paths");
  }
  auto prepared =
      prepare_runtime(std::move(config), std::move(core), blocking, identity_document_path, device_key_path);
  if (!prepared.ok()) return std::move(prepared).error();
  // One const state is shared by every route, and each handler keeps it alive through its own
  // shared pointer.
  auto ws_state = std::make_shared<const WsState>(std::move(prepared).value());

  http::Router router;
  for (const std::string& path : paths) {
    Status added = router.add_upgrade(path, [ws_state](http::Upgrade&& up) {
      transport::ws_upgrade(ws_state, std::move(up));
    });
    // add_upgrade can still reject a path that passed check_path; the error then names that path.
    if (!added.ok()) return std::move(added).error().context("invalid WebSocket path `" + path + "`");
  }
  return WsRouter{std::move(router), ws_state};
}

}  // namespace pelmora::ws::bootstrap
