/*
 * Builds an MqttConnector from its configuration entry and supervises it. start() calls run_once()
 * in an endless loop, pausing between attempts with a doubling backoff. run_once() logs and hands
 * one whole connection to run_eventloop(), which comes back only with the error that ended it.
 */
#include "connectors/mqtt/connector.h"

#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connectors/mqtt/eventloop.h"
#include "connectors/mqtt/log_target.h"
#include "connectors/mqtt/topics.h"
#include "logging/log.h"

namespace pelmora::connectors::mqtt {

namespace asio = boost::asio;

// Example: level 1, and any unexpected level such as 7, map to at least once.
QoS qos_from_level(uint8_t level) {
  if (level == 0) return QoS::kAtMostOnce;
  if (level == 2) return QoS::kExactlyOnce;
  return QoS::kAtLeastOnce;
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff) {
  // Example from kFirstBackoff: 500, 1000, 2000, 4000, 8000, 16000, then 32000 is capped to 30000
  // ms, where it stays.
  return std::min(backoff * 2, MqttConnector::kMaxBackoff);
}

MqttConnector MqttConnector::from_config(const config::MqttConnectorConfig& cfg, std::shared_ptr<core::Core> core) {
  MqttConnector c;
  c.keep_alive_sec = cfg.keep_alive_sec;
  c.host = cfg.host;
  c.prefix = cfg.prefix;
  c.client_id = cfg.client_id;
  c.username = cfg.username;
  c.password = cfg.password;
  c.core = std::move(core);
  c.port = cfg.port;
  c.retain = cfg.retain;
  c.clean_session = cfg.clean_session;
  c.qos = qos_from_level(cfg.qos);
  return c;
}

asio::awaitable<Status> MqttConnector::start(MqttConnector self) {
  auto backoff = kFirstBackoff;
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    // run_once() yields only an Error, so every pass through the loop logs, pauses and tries
    // again.
    Error error = co_await run_once(self);
    PLOG_WARN(kLifecycleTarget, "mqtt loop error, will reconnect", logging::field("error", error.message()),
              logging::field("backoff_ms", backoff.count()));
    // The pause timer runs on the coroutine's own executor, so waiting does not block other tasks
    // there.
    asio::steady_timer pause(ex, backoff);
    co_await pause.async_wait(asio::use_awaitable);
    backoff = next_backoff(backoff);
  }
}

asio::awaitable<Error> MqttConnector::run_once(const MqttConnector& self) {
  // Each attempt names its subscriptions at its start; they go out once the
  // broker accepts the connection.
  PLOG_INFO(kClientTarget, "mqtt subscribed to cmd topics",
            logging::field("topic_cmd", general_command_topic(self.prefix)),
            logging::field("topic_cmd_ui", handset_command_filter(self.prefix)));
  PLOG_INFO(kLifecycleTarget, "mqtt connector started", logging::field("host", self.host),
            logging::field("port", self.port), logging::field("prefix", self.prefix));
  // The options are built anew for each attempt from the connector's unchanging settings.
  Error error = co_await run_eventloop(self, self.mqtt_options());
  PLOG_WARN(kLifecycleTarget, "mqtt eventloop error", logging::field("error", error.message()));
  co_return error;
}

}  // namespace pelmora::connectors::mqtt
