// The two servers the fan-out benchmark measures, each started in a fresh
// temporary directory on free loopback ports: the real pelmora-server with
// a generated device key, a one-handset project of kLabels labels and a
// controller TCP connector; and mosquitto with its own WebSocket listener
// (plain, or TLS with a certificate made for the run) next to a TCP listener
// for the publisher.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fanout/child.h"
#include "testing/panel_secure.h"
#include "fanout/record.h"

namespace fanout {

using pelmora::testing::DevicePublicKey;
using pelmora::testing::PanelSecure;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline constexpr const char* kHandsetId = "h1";

// The element name of label i ("Label00" …).
std::string label_name(size_t i);

struct GatewayOptions {
  std::string binary;
  bool batching = false;
  uint64_t batch_ms = 5;
};

struct Gateway {
  TempDir dir;
  uint16_t http_port = 0;
  uint16_t controller_port = 0;
  DevicePublicKey device{};
  std::unique_ptr<Child> process;
  std::string log;
};

// Null (with `error` set) when the gateway does not come up.
std::unique_ptr<Gateway> start_gateway(const GatewayOptions& options, std::string& error);

struct Mosquitto {
  TempDir dir;
  uint16_t ws_port = 0;  // WebSockets, over TLS when cert_file is set
  uint16_t tcp_port = 0;
  std::string cert_file;  // the listener's self-signed certificate (PEM)
  std::unique_ptr<Child> process;
  std::string log;
};

// With `tls`, the WebSocket listener takes a key and certificate made for
// this start in its directory.
std::unique_ptr<Mosquitto> start_mosquitto(const std::string& binary, bool tls, std::string& error);

}  // namespace fanout
