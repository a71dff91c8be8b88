#include "connectors/mqtt/connector.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bus/signal.h"
#include "connectors/mqtt/client.h"
#include "connectors/mqtt/eventloop.h"
#include "connectors/mqtt/inbound.h"
#include "connectors/mqtt/log_target.h"
#include "connectors/mqtt/options.h"
#include "connectors/mqtt/outbound.h"
#include "connectors/mqtt/topics.h"
#include "logging/log.h"

namespace pelmora::connectors::mqtt {

namespace asio = boost::asio;

namespace {

// Decodes one received publish and queues it for the inbound worker,
// waiting for room (the event loop is not driven meanwhile).
asio::awaitable<Status> enqueue_inbound_message(const std::string& prefix, const std::string& topic,
                                                std::string_view payload, bus::Sender<json::Json>& inbound) {
  auto decoded = decode_inbound_command(topic, payload, prefix);
  if (!decoded.ok()) {
    PLOG_WARN(kLifecycleTarget, "mqtt inbound command rejected", logging::field("topic", topic),
              logging::field("error", decoded.error().message()));
    co_return Status::success();
  }
  json::Json command = std::move(decoded).value();
  while (true) {
    json::Json attempt = command;
    auto st = co_await inbound.send_for(std::move(attempt), std::chrono::hours(1));
    if (st == bus::SendStatus::kSent) co_return Status::success();
    if (st == bus::SendStatus::kClosed) break;
  }
  const std::string error = "channel closed";
  PLOG_WARN(kLifecycleTarget, "mqtt inbound channel closed", logging::field("topic", topic),
            logging::field("error", error));
  co_return Error("mqtt inbound channel closed for topic " + topic + ": " + error);
}

// Queues both subscriptions, general topic first; they reach the broker
// once the event loop has made the connection.
asio::awaitable<Status> subscribe_to_command_topics(MqttClient& client, const std::string& topic_cmd,
                                                    const std::string& topic_cmd_ui, QoS qos) {
  std::string first = topic_cmd;
  Status st = co_await client.subscribe(std::move(first), qos);
  if (!st.ok()) co_return st;
  std::string second = topic_cmd_ui;
  co_return co_await client.subscribe(std::move(second), qos);
}

}  // namespace

QoS qos_from_level(uint8_t level) {
  if (level == 0) return QoS::kAtMostOnce;
  if (level == 2) return QoS::kExactlyOnce;
  return QoS::kAtLeastOnce;
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff) {
  return std::min(backoff * 2, MqttConnector::kMaxBackoff);
}

MqttConnector MqttConnector::from_config(const config::MqttConnectorConfig& cfg,
                                         std::shared_ptr<bus::EventBus> event_bus,
                                         std::shared_ptr<const handset::HandsetManager> handsets,
                                         std::shared_ptr<LockedEventHandler> engine) {
  MqttConnector c;
  c.keep_alive_sec = cfg.keep_alive_sec;
  c.host = cfg.host;
  c.prefix = cfg.prefix;
  c.client_id = cfg.client_id;
  c.username = cfg.username;
  c.password = cfg.password;
  c.event_bus = std::move(event_bus);
  c.handsets = std::move(handsets);
  c.engine = std::move(engine);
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
    Error error = co_await run_once(self);
    PLOG_WARN(kLifecycleTarget, "mqtt loop error, will reconnect", logging::field("error", error.message()),
              logging::field("backoff_ms", backoff.count()));
    asio::steady_timer pause(ex, backoff);
    co_await pause.async_wait(asio::use_awaitable);
    backoff = next_backoff(backoff);
  }
}

asio::awaitable<Error> MqttConnector::run_once(const MqttConnector& self) {
  auto ex = co_await asio::this_coro::executor;
  MqttClientOptions options = self.mqtt_options();
  auto made = make_client(kRequestQueueCapacity);
  MqttClient client = std::move(made.first);
  bus::Receiver<ClientRequest> requests = std::move(made.second);
  const std::string topic_cmd = general_command_topic(self.prefix);
  const std::string topic_cmd_ui = handset_command_filter(self.prefix);
  Status subscribed = co_await subscribe_to_command_topics(client, topic_cmd, topic_cmd_ui, self.qos);
  if (!subscribed.ok()) co_return std::move(subscribed).error();
  PLOG_INFO(kClientTarget, "mqtt subscribed to cmd topics", logging::field("topic_cmd", topic_cmd),
            logging::field("topic_cmd_ui", topic_cmd_ui));

  auto signal = bus::make_signal();
  bus::SignalSender stop_tx = std::move(signal.first);
  WorkerHandle publisher = spawn_publish_task(ex, client, self.prefix, self.qos, self.retain, self.event_bus,
                                              self.handsets, std::move(signal.second));
  auto queue = bus::make_queue<json::Json>(kInboundQueueCapacity);
  bus::Sender<json::Json> inbound_tx = std::move(queue.first);
  WorkerHandle inbound_worker = spawn_inbound_task(ex, self, std::move(queue.second));
  PLOG_INFO(kLifecycleTarget, "mqtt connector started", logging::field("host", self.host),
            logging::field("port", self.port), logging::field("prefix", self.prefix));

  const std::string prefix = self.prefix;
  MessageSink sink = [&prefix, &inbound_tx](const std::string& topic, std::string_view payload) {
    return enqueue_inbound_message(prefix, topic, payload, inbound_tx);
  };
  Error error = co_await poll_eventloop(options, requests, sink);
  PLOG_WARN(kLifecycleTarget, "mqtt eventloop error", logging::field("error", error.message()));

  // Teardown: the inbound worker drains what is queued while the publish
  // worker stops; then the event loop's state goes with this frame.
  { bus::Sender<json::Json> drop = std::move(inbound_tx); }
  stop_tx.set();
  co_await shutdown_task(publisher, "mqtt-publish", kWorkerStopWait);
  co_await shutdown_task(inbound_worker, "mqtt-inbound", kWorkerStopWait);
  co_return error;
}

}  // namespace pelmora::connectors::mqtt
