// BrokerOptions: everything the broker child needs to run the embedded
// broker: the configuration's password and program, the ready file, and
// the broker's limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace pelmora::mqtt_broker {

inline constexpr const char* kBrokerUser = "manager";
inline constexpr const char* kReadyFileEnv = "PELMORA_EMBEDDED_MQTT_BROKER_READY_FILE";

struct BrokerOptions {
  uint16_t port = 4501;
  std::string password;
  std::string program = "/usr/sbin/mosquitto";
  // Written with "ready\n" once the broker accepts; none when absent.
  std::optional<std::string> ready_file;
  // The private directory to create; when empty, a fresh one in the
  // system temporary directory.
  std::string private_dir;
  std::chrono::milliseconds connect_timeout{5000};
  size_t max_connections = 1000;
  size_t max_queued_messages = 200;
  size_t max_inflight_messages = 200;
  size_t max_payload_size = 262144;
};

}  // namespace pelmora::mqtt_broker
