#include "ws/bootstrap/build_ws_router.h"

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

Result<WsRouter> build_ws_router(config::AppConfig config, std::shared_ptr<core::Core> core,
                                 const boost::asio::thread_pool::executor_type& blocking,
                                 const std::string& identity_document_path, const std::string& device_key_path) {
  std::vector<std::string> paths = config.ws_paths;
  for (const std::string& path : paths) {
    if (Status s = check_path(path); !s.ok()) return std::move(s).error().context("invalid WebSocket paths");
  }
  auto prepared =
      state::prepare_runtime(std::move(config), std::move(core), blocking, identity_document_path, device_key_path);
  if (!prepared.ok()) return std::move(prepared).error();
  auto ws_state = std::make_shared<const state::WsState>(std::move(prepared).value());

  http::Router router;
  for (const std::string& path : paths) {
    Status added = router.add_upgrade(path, [ws_state](http::Upgrade&& up) {
      transport::ws_upgrade(ws_state, std::move(up));
    });
    if (!added.ok()) return std::move(added).error().context("invalid WebSocket path `" + path + "`");
  }
  return WsRouter{std::move(router), ws_state};
}

}  // namespace pelmora::ws::bootstrap
