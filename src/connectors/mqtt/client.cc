#include "connectors/mqtt/client.h"

#include <chrono>

#include "connectors/mqtt/connector.h"
#include "connectors/mqtt/options.h"
#include "connectors/mqtt/topics.h"

namespace pelmora::connectors::mqtt {

namespace {
// Waits for room are open-ended; this only bounds one step of the wait.
constexpr std::chrono::hours kRoomWaitStep{1};
}  // namespace

std::pair<MqttClient, bus::Receiver<ClientRequest>> make_client(size_t capacity) {
  auto [tx, rx] = bus::make_queue<ClientRequest>(capacity);
  return {MqttClient(std::move(tx)), std::move(rx)};
}

boost::asio::awaitable<Status> MqttClient::enqueue(ClientRequest request) {
  while (true) {
    ClientRequest attempt = request;
    auto st = co_await requests_.send_for(std::move(attempt), kRoomWaitStep);
    if (st == bus::SendStatus::kSent) co_return Status::success();
    if (st == bus::SendStatus::kClosed) co_return Error("mqtt event loop is gone");
  }
}

boost::asio::awaitable<Status> MqttClient::subscribe(std::string filter, QoS qos) {
  ClientRequest r;
  r.kind = ClientRequest::Kind::kSubscribe;
  r.topic = std::move(filter);
  r.qos = static_cast<int>(qos);
  co_return co_await enqueue(std::move(r));
}

boost::asio::awaitable<Status> MqttClient::publish(std::string topic, QoS qos, bool retain, bus::UiEventPtr document) {
  if (auto st = check_publish_topic(topic); !st.ok()) {
    co_return Error("cannot publish to topic " + topic + ": " + st.error().message());
  }
  size_t size = publish_packet_size(topic.size(), document ? document->text().size() : 0, qos != QoS::kAtMostOnce);
  if (size > MqttClientOptions::kMaxPacketSize) {
    co_return Error("outgoing packet of " + std::to_string(size) + " bytes exceeds the limit of " +
                    std::to_string(MqttClientOptions::kMaxPacketSize) + " bytes");
  }
  ClientRequest r;
  r.kind = ClientRequest::Kind::kPublish;
  r.topic = std::move(topic);
  r.qos = static_cast<int>(qos);
  r.retain = retain;
  r.document = std::move(document);
  co_return co_await enqueue(std::move(r));
}

}  // namespace pelmora::connectors::mqtt
