/*
 * Starts the two benchmarked servers as child processes, each in its own temporary directory.
 * start_gateway writes a static directory, a project of kLabels text elements on handset
 * kHandsetId, an identity document, a device key and a JSON config naming free ports. It then
 * launches the binary and waits for its HTTP and controller ports. start_mosquitto writes a config
 * with a TCP listener and a WebSocket listener, optionally with TLS and a fresh self-signed
 * certificate, then waits for both ports. Either function returns null, with error holding the
 * tail of the server's log, when a port does not open in time.
 */
#include "fanout/servers.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fanout/tls.h"
#include "testing/net.h"

namespace fanout {

namespace {

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string project_json() {
  std::string elements;
  for (size_t i = 0; i < kLabels; ++i) {
    if (i) elements += ",";
    char id[8];
    // Element ids run "l00", "l01" and so on, one per label.
    std::snprintf(id, sizeof id, "l%02zu", i);
    elements += R"({"type":"text","id":")" + std::string(id) + R"(","name":")" + label_name(i) +
                R"(","props":{"text":""}})";
  }
  // The JSON nests the handset id, then the handset, then page "p1", then the label elements, each
  // with empty text.
  return R"({")" + std::string(kHandsetId) +
         R"(":{"handset":{"name":"Bench","elements":[{"type":"page","id":"p1","name":"Main","elements":[)" +
         elements + "]}]}}}";
}

std::string user_name() {
  const passwd* pw = ::getpwuid(::geteuid());
  // When the effective user has no passwd entry, the name falls back to "root".
  return pw ? pw->pw_name : "root";
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pelmora-fanout-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place; on failure path_ stays empty and the destructor removes
  // nothing.
  if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string label_name(size_t i) {
  char name[16];
  std::snprintf(name, sizeof name, "Label%02zu", i);
  return name;
}

std::unique_ptr<Gateway> start_gateway(const GatewayOptions& options, std::string& error) {
  auto gw = std::make_unique<Gateway>();
  // Every file goes under the gateway's own TempDir, which is removed along with the Gateway.
  const TempDir& d = gw->dir;
  std::filesystem::create_directories(d.file("www"));
  std::filesystem::create_directories(d.file("project"));
  write_file(d.file("www/index.html"), "<html></html>");
  write_file(d.file("project/handsets.json"), project_json());
  write_file(d.file("project/query-handsets.json"),
             R"({"handsets":[{"id":")" + std::string(kHandsetId) + R"(","name":"Bench"}]})");
  write_file(d.file("identity.json"), R"({"device_id":"bench-gateway"})");
  // gw->device is handed to the key writer along with the key file's path.
  if (!pelmora::testing::write_device_key(d.file("device.key"), gw->device)) {
    error = "device key generation failed";
    return nullptr;
  }
  gw->http_port = pelmora::testing::free_port();
  gw->controller_port = pelmora::testing::free_port();
  // The broker port only goes on the command line and is not kept in the Gateway.
  const uint16_t broker_port = pelmora::testing::free_port();
  const std::string config = d.file("gateway.json");
  // The config is built by string concatenation, so the paths are assumed to need no JSON
  // escaping; a tcp connector points at controller_port on loopback.
  write_file(config, "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(gw->http_port) +
                         ",\"logLevel\":\"error\",\"staticDir\":\"" + d.file("www") + "\",\"assetsDir\":\"" +
                         d.file("project") + "\",\"identityDocumentPath\":\"" + d.file("identity.json") +
                         "\",\"deviceKeyPath\":\"" + d.file("device.key") +
                         "\",\"enableDeltaBatch\":" + (options.batching ? "true" : "false") +
                         ",\"deltaBatchMs\":" + std::to_string(options.batch_ms) +
                         ",\"embeddedMqttBrokerPassword\":\"bench-broker-pw\","
                         "\"connectors\":[{\"id\":\"bench\",\"type\":\"tcp\",\"enabled\":true,"
                         "\"options\":{\"host\":\"127.0.0.1\",\"port\":" +
                         std::to_string(gw->controller_port) + "}}]}");
  gw->log = d.file("gateway.log");
  // The child gets a minimal environment: the config path, a fixed PATH and, when set,
  // TSAN_OPTIONS.
  std::vector<std::string> env{"PELMORA_CONFIG_FILE=" + config, "PATH=/usr/bin:/bin"};
  // make tsan runs a sanitized gateway, whose reports go where it says.
  if (const char* tsan = std::getenv("TSAN_OPTIONS")) env.push_back(std::string("TSAN_OPTIONS=") + tsan);
  gw->process = std::make_unique<Child>(
      std::vector<std::string>{options.binary, "--embedded-mqtt-broker-port", std::to_string(broker_port)}, env,
      d.path(), gw->log);
  // The HTTP port gets 20 seconds and the controller port then 5 more; if either check fails,
  // start-up counts as failed.
  if (!wait_for_port(*gw->process, gw->http_port, std::chrono::seconds(20)) ||
      !wait_for_port(*gw->process, gw->controller_port, std::chrono::seconds(5))) {
    // The log's tail goes into the error so the cause shows without opening the directory.
    error = "pelmora-server did not start: " + tail_of(gw->log);
    return nullptr;
  }
  return gw;
}

std::unique_ptr<Mosquitto> start_mosquitto(const std::string& binary, bool tls, std::string& error) {
  auto m = std::make_unique<Mosquitto>();
  m->ws_port = pelmora::testing::free_port();
  m->tcp_port = pelmora::testing::free_port();
  std::string tls_lines;
  if (tls) {
    const std::string key = m->dir.file("listener.key");
    m->cert_file = m->dir.file("listener.crt");
    // Key and certificate are written into this broker's own directory, so they go away with it.
    if (!write_self_signed(key, m->cert_file, error)) return nullptr;
    tls_lines = "certfile " + m->cert_file + "\nkeyfile " + key + "\n";
  }
  const std::string config = m->dir.file("mosquitto.conf");
  // In mosquitto's config, settings after a listener line apply to that listener, so the protocol
  // line and the TLS lines, which come last, apply to the WebSocket port; the user line names the
  // current account so mosquitto has no other user to switch to.
  write_file(config, "per_listener_settings false\nallow_anonymous true\npersistence false\n"
                     "log_dest stderr\nlog_type error\nlog_type warning\nset_tcp_nodelay true\nuser " +
                         user_name() + "\nlistener " + std::to_string(m->tcp_port) +
                         " 127.0.0.1\nlistener " + std::to_string(m->ws_port) +
                         " 127.0.0.1\nprotocol websockets\nsocket_domain ipv4\n" + tls_lines);
  m->log = m->dir.file("mosquitto.log");
  // mosquitto is started with an empty environment and reads only the config written above.
  m->process = std::make_unique<Child>(std::vector<std::string>{binary, "-c", config}, std::vector<std::string>{},
                                       m->dir.path(), m->log);
  if (!wait_for_port(*m->process, m->tcp_port, std::chrono::seconds(10)) ||
      !wait_for_port(*m->process, m->ws_port, std::chrono::seconds(5))) {
    // As for the gateway, the log tail explains the failure.
    error = "mosquitto did not start: " + tail_of(m->log);
    return nullptr;
  }
  return m;
}

}  // namespace fanout
