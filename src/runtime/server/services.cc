#include "runtime/server/services.h"

#include <boost/asio/this_coro.hpp>

#include "http/address.h"
#include "http/routes.h"
#include "ws/bootstrap/build_ws_router.h"

namespace pelmora::runtime::server {

boost::asio::awaitable<std::shared_ptr<LockedEventHandler>> build_event_handler(
    const config::AppConfig& cfg, std::shared_ptr<const handset::HandsetManager> handsets) {
  auto engine = std::make_shared<LockedEventHandler>(std::in_place, std::move(handsets));
  {
    auto guard = co_await engine->lock();
    guard->state.bypass_delta_filter = cfg.bypass_delta_filter;
  }
  co_return engine;
}

boost::asio::awaitable<Result<RuntimeServices>> build_runtime_services(
    const config::AppConfig& cfg, std::shared_ptr<const handset::HandsetManager> handsets) {
  auto executor = co_await boost::asio::this_coro::executor;
  http::Router router = http::build_router(cfg);
  auto bus = std::make_shared<bus::EventBus>();
  auto engine = co_await build_event_handler(cfg, handsets);
  auto ws = ws::bootstrap::build_ws_router(executor, cfg, handsets, bus, engine, cfg.identity_document_path,
                                           cfg.device_key_path);
  if (!ws.ok()) co_return std::move(ws).error();
  // The static files stay the fallback: merge keeps this router's.
  Status merged = router.merge(std::move(ws.value().router));
  if (!merged.ok()) co_return std::move(merged).error();
  co_return RuntimeServices{std::move(router), std::move(bus), std::move(engine)};
}

Result<boost::asio::ip::tcp::endpoint> bind_addr(const config::AppConfig& cfg) {
  return http::parse_socket_address(cfg.host + ":" + std::to_string(cfg.port));
}

std::string startup_message(const config::AppConfig& cfg, const boost::asio::ip::tcp::endpoint& addr,
                            const std::string& assets_dir) {
  std::string paths;
  for (size_t i = 0; i < cfg.ws_paths.size(); ++i) {
    if (i) paths += ',';
    paths += cfg.ws_paths[i];
  }
  return "Pelmora server started | http=" + http::format_socket_address(addr) + " ws_paths=" + paths +
         " static_dir=" + cfg.static_dir + " assets_dir=" + assets_dir + " connectors=conf";
}

}  // namespace pelmora::runtime::server
