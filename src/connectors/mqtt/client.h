// MqttClient: the libmosquitto handle of one broker connection and what its
// callbacks report: the broker's acceptance, the first failure, the
// publishes received and the message ids still waiting for their
// acknowledgement. The library runs no thread of its own; its callbacks run
// only inside read(), write() and misc(). The handle goes with the object.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "connectors/mqtt/options.h"

struct mosquitto;
struct mosquitto_message;

namespace pelmora::connectors::mqtt {

class MqttClient {
 public:
  struct Received {
    std::string topic;
    std::string payload;
    int qos = 0;
  };

  MqttClient();
  ~MqttClient();
  // The callbacks know the client by its address.
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Creates the handle with the identity, session flag, in-flight limit and
  // credentials of `options`.
  Status open(const MqttClientOptions& options);
  // Starts connecting, without waiting, to the first address that takes it.
  Status connect(const std::vector<std::string>& addresses, const MqttClientOptions& options);
  // The socket of a started connection.
  int socket() const;

  // One step of the library: reading, writing, or its housekeeping (pings,
  // the keep-alive check, retries). A failure ends the connection.
  void read();
  void write();
  void misc();
  bool want_write() const;

  Status subscribe(const std::string& filter, int qos);
  // A publish at QoS 1 or 2 stays in flight until acknowledged.
  Status publish(const std::string& topic, const std::string& payload, int qos, bool retain);

  bool connected() const { return connected_; }
  size_t in_flight() const { return in_flight_.size(); }
  // The first failure; the connection is over once there is one.
  const std::optional<Error>& failure() const { return failure_; }
  // Received publishes in arrival order, for the caller to take.
  std::deque<Received>& received() { return received_; }

 private:
  struct Deleter {
    void operator()(struct mosquitto* m) const;
  };
  static void on_connect(struct mosquitto*, void* self, int rc);
  static void on_disconnect(struct mosquitto*, void* self, int rc);
  static void on_publish(struct mosquitto*, void* self, int mid);
  static void on_message(struct mosquitto*, void* self, const struct mosquitto_message* m);
  void fail(Error e);
  void check(int rc);

  std::unique_ptr<struct mosquitto, Deleter> handle_;
  bool connected_ = false;
  std::optional<Error> failure_;
  std::deque<Received> received_;
  std::unordered_set<int> in_flight_;
};

}  // namespace pelmora::connectors::mqtt
