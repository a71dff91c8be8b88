/*
 * Starts each connector entry of the configuration file as a task of a TransportSupervisor, in
 * file order. TCP connectors bind their listener before they are spawned, so a bad address or a
 * port in use fails start-up. MQTT connectors are built and spawned without connecting. The first
 * failure aborts the tasks already spawned and returns its error.
 */
#include "runtime/server/connectors.h"

#include <variant>

#include "config/connector_config.h"
#include "connectors/mqtt/connector.h"
#include "connectors/tcp/connector.h"
#include "logging/log.h"
#include "runtime/log_target.h"

namespace pelmora::runtime::server {

boost::asio::awaitable<Status> start_tcp_connector(const config::TcpConnectorConfig& cfg,
                                                   std::shared_ptr<core::Core> core, TransportSupervisor& supervisor) {
  connectors::tcp::TcpConnector connector{cfg.session_ttl_sec, cfg.id, std::move(core), cfg.port, cfg.max_sessions};
  // A bind failure returns before this entry spawns anything, so there is nothing of it to abort.
  auto bound = co_await connectors::tcp::TcpConnector::bind_listener(cfg.host, cfg.port);
  if (!bound.ok()) co_return std::move(bound).error();
  // The supervisor's run must be copyable; the listener is moved out once.
  auto listener = std::make_shared<boost::asio::ip::tcp::acceptor>(std::move(bound.value()));
  // The connector is captured by value, and each call passes its own copy to serve_with_listener,
  // so the captured connector stays intact inside the copyable function.
  supervisor.spawn_task("tcp", cfg.id, cfg.host, cfg.port, [connector, listener]() {
    connectors::tcp::TcpConnector copy = connector;
    return connectors::tcp::TcpConnector::serve_with_listener(std::move(copy), std::move(*listener));
  });
  co_return Status::success();
}

boost::asio::awaitable<Status> start_connectors(std::shared_ptr<core::Core> core, TransportSupervisor& supervisor) {
  auto list = config::load_connectors_from_config();
  // The added context tells which step failed when the configuration cannot be read a second time.
  if (!list.ok()) co_return std::move(list).error().context("load connector configuration before starting connectors");

  for (const auto& entry : list.value()) {
    if (const auto* tcp = std::get_if<config::TcpConnectorConfig>(&entry)) {
      PLOG_INFO(kServerTarget, "starting connector", logging::field("connector_id", tcp->id),
                logging::field("kind", "tcp"), logging::field("host", tcp->host), logging::field("port", tcp->port));
      Status st = co_await start_tcp_connector(*tcp, core, supervisor);
      if (!st.ok()) {
        // This aborts only the entries started earlier in file order; the entries after this one
        // are never reached.
        supervisor.abort_all();
        co_return st;
      }
      continue;
    }
    // An entry that is not TCP is read as MQTT; std::get throws std::bad_variant_access if the
    // variant holds any other alternative.
    const auto& mqtt = std::get<config::MqttConnectorConfig>(entry);
    PLOG_INFO(kServerTarget, "starting connector", logging::field("connector_id", mqtt.id), logging::field("kind", "mqtt"),
              logging::field("host", mqtt.host), logging::field("port", mqtt.port),
              logging::field("prefix", mqtt.prefix), logging::field("client_id", mqtt.client_id),
              logging::field("qos", static_cast<unsigned>(mqtt.qos)), logging::field("retain", mqtt.retain),
              logging::field("clean_session", mqtt.clean_session));
    // Building connects nothing: an unreachable broker never fails start-up.
    auto connector = connectors::mqtt::MqttConnector::from_config(mqtt, core);
    // Nothing in this branch returns an error, so only a TCP entry can stop the loop early.
    supervisor.spawn_task("mqtt", mqtt.id, mqtt.host, mqtt.port, [connector]() {
      connectors::mqtt::MqttConnector copy = connector;
      return connectors::mqtt::MqttConnector::start(std::move(copy));
    });
  }
  // Success means every entry was spawned, not that any connector is serving; a later end of a
  // task reaches the gateway through wait_for_exit.
  co_return Status::success();
}

}  // namespace pelmora::runtime::server
