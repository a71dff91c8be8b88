// The client handle of one broker connection: subscriptions and publishes
// are queued as requests (capacity 32) that only the connection's event
// loop sends, once the broker has accepted the connection. Copies of the
// handle share the queue; it fails once the event loop is gone.
#pragma once

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bus/queue.h"
#include "bus/ui_event.h"
#include "common/error.h"

namespace pelmora::connectors::mqtt {

enum class QoS : uint8_t;

struct ClientRequest {
  enum class Kind { kSubscribe, kPublish };
  Kind kind = Kind::kSubscribe;
  std::string topic;
  int qos = 0;
  bool retain = false;
  bus::UiEventPtr document;  // kPublish: sent as its compact text
};

class MqttClient {
 public:
  MqttClient() = default;
  explicit MqttClient(bus::Sender<ClientRequest> requests) : requests_(std::move(requests)) {}

  // Queues a SUBSCRIBE, waiting for room; fails only without event loop.
  boost::asio::awaitable<Status> subscribe(std::string filter, QoS qos);

  // Queues a PUBLISH of the document's text, waiting for room. Fails at
  // once for a topic that cannot be published, a packet above the size
  // limit, or when the event loop is gone.
  boost::asio::awaitable<Status> publish(std::string topic, QoS qos, bool retain, bus::UiEventPtr document);

 private:
  boost::asio::awaitable<Status> enqueue(ClientRequest request);
  bus::Sender<ClientRequest> requests_;
};

// A fresh request queue: the handle and the event loop's receiving side.
std::pair<MqttClient, bus::Receiver<ClientRequest>> make_client(size_t capacity);

}  // namespace pelmora::connectors::mqtt
