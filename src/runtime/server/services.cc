/*
 * Builds what start-up keeps until exit. The core is built over the loaded handset model, and the
 * HTTP router has the WebSocket upgrade routes merged into it. Start-up also gets from here the
 * listen endpoint, parsed from host and port, and the one-line start-up summary.
 */
#include "runtime/server/services.h"

#include "http/address.h"
#include "http/routes.h"
#include "ws/bootstrap/build_ws_router.h"

namespace pelmora::runtime::server {

Result<RuntimeServices> build_runtime_services(const boost::asio::any_io_executor& executor,
                                               const boost::asio::thread_pool::executor_type& blocking,
                                               const config::AppConfig& cfg, handset::HandsetManager model) {
  // The HTTP router is built first so that it is the receiving side of the merge below.
  http::Router router = http::build_router(cfg);
  auto core = std::make_shared<core::Core>(executor, std::move(model), core::CoreOptions::from(cfg));
  // The WebSocket router gets the same core pointer, so both routers drive one shared core.
  auto ws = ws::bootstrap::build_ws_router(cfg, core, blocking, cfg.identity_document_path, cfg.device_key_path);
  if (!ws.ok()) return std::move(ws).error();
  // The static files stay the fallback: merge keeps this router's.
  Status merged = router.merge(std::move(ws.value().router));
  if (!merged.ok()) return std::move(merged).error();
  return RuntimeServices{std::move(router), std::move(core)};
}

Result<boost::asio::ip::tcp::endpoint> bind_addr(const config::AppConfig& cfg) {
  return http::parse_socket_address(cfg.host + ":" + std::to_string(cfg.port));
}

std::string startup_message(const config::AppConfig& cfg, const boost::asio::ip::tcp::endpoint& addr,
                            const std::string& assets_dir) {
  std::string paths;
  // Paths are joined with commas and no spaces: "/ws" and "/ctl" give "ws_paths=/ws,/ctl". An
  // empty list leaves "ws_paths=" with nothing after it.
  for (size_t i = 0; i < cfg.ws_paths.size(); ++i) {
    if (i) paths += ',';
    paths += cfg.ws_paths[i];
  }
  return "Pelmora server started | http=" + http::format_socket_address(addr) + " ws_paths=" + paths +
         " static_dir=" + cfg.static_dir + " assets_dir=" + assets_dir + " connectors=conf";
}

}  // namespace pelmora::runtime::server
