#include "runtime/server/connectors.h"

#include <variant>

#include "config/connector_config.h"
#include "logging/log.h"

namespace pelmora::runtime::server {

namespace {

constexpr std::string_view kLogTarget = "pelmora_server::runtime::server";

// The controller connectors are not part of this build yet: an enabled entry
// is validated like any other and then refused here, by name, so the
// gateway never runs without a connector its configuration asks for.
Error not_available(std::string_view kind, const std::string& id) {
  return Error(std::string(kind) + " connector `" + id + "` cannot be started: " + std::string(kind) +
               " controller connectors are not available in this build");
}

}  // namespace

boost::asio::awaitable<Status> start_connectors(std::shared_ptr<bus::EventBus>,
                                                std::shared_ptr<const handset::HandsetManager>,
                                                std::shared_ptr<LockedEventHandler>, TransportSupervisor& supervisor) {
  auto list = config::load_connectors_from_config();
  if (!list.ok()) co_return std::move(list).error().context("load connector configuration before starting connectors");

  for (const auto& entry : list.value()) {
    if (const auto* tcp = std::get_if<config::TcpConnectorConfig>(&entry)) {
      PLOG_INFO(kLogTarget, "starting connector", logging::field("connector_id", tcp->id),
                logging::field("kind", "tcp"), logging::field("host", tcp->host), logging::field("port", tcp->port));
      supervisor.abort_all();
      co_return not_available("tcp", tcp->id);
    }
    const auto& mqtt = std::get<config::MqttConnectorConfig>(entry);
    PLOG_INFO(kLogTarget, "starting connector", logging::field("connector_id", mqtt.id), logging::field("kind", "mqtt"),
              logging::field("host", mqtt.host), logging::field("port", mqtt.port),
              logging::field("prefix", mqtt.prefix), logging::field("client_id", mqtt.client_id),
              logging::field("qos", static_cast<unsigned>(mqtt.qos)), logging::field("retain", mqtt.retain),
              logging::field("clean_session", mqtt.clean_session));
    supervisor.abort_all();
    co_return not_available("mqtt", mqtt.id);
  }
  co_return Status();
}

}  // namespace pelmora::runtime::server
