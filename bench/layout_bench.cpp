// Panels reconnecting at once to a gateway with a large project, as after
// every restart through pelmora-admin: N secure panels open their sessions
// together and each asks for its handset's layout. Two kinds of rows: a
// handsets.json of about 10 MB holding 20 handsets (a layout of about
// 0.5 MB each), and one whose single handset's layout is 4 MB, which every
// panel asks for: 50 copies of one large message, each sealed for its
// panel. Measured from outside, on the Release pelmora-server: the time
// until every panel has its layout, and meanwhile how late /healthz and
// another panel's pings are answered (max and p99). Each row starts a
// fresh gateway, so the first request finds nothing read yet.
//
// Usage: layout_bench [--server PATH] [--panels N,...] [--mib M] [--handsets H]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "fanout/child.h"
#include "fanout/record.h"
#include "fanout/servers.h"
#include "fanout/ws_clients.h"
#include "testing/net.h"
#include "testing/panel_secure.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;
using fanout::now_ns;
using pelmora::testing::DevicePublicKey;
using pelmora::testing::PanelSecure;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kProbeEvery = std::chrono::milliseconds(10);

std::string handset_id(size_t i) { return "hs" + std::to_string(i); }

// `handsets` handsets of text elements, `bytes` in all.
void write_project(const std::string& dir, size_t bytes, size_t handsets) {
  std::filesystem::create_directories(dir);
  const size_t per_element = 96;
  const size_t elements = std::max<size_t>(1, bytes / handsets / per_element);
  std::string layouts = "{";
  std::string list = R"({"handsets":[)";
  for (size_t h = 0; h < handsets; ++h) {
    if (h) {
      layouts += ",";
      list += ",";
    }
    list += R"({"id":")" + handset_id(h) + R"(","name":"Handset )" + std::to_string(h) + "\"}";
    layouts += "\"" + handset_id(h) + R"(":{"handset":{"name":"Handset )" + std::to_string(h) +
               R"(","width":1280,"height":800,"elements":[{"type":"page","id":"p1","name":"Main","elements":[)";
    for (size_t e = 0; e < elements; ++e) {
      char el[160];
      std::snprintf(el, sizeof el,
                    R"(%s{"type":"text","id":"t%zu","name":"Label %zu","x":%zu,"y":%zu,"width":120,"height":40,"props":{"text":"value"}})",
                    e ? "," : "", e, e, e % 1160, e % 760);
      layouts += el;
    }
    layouts += "]}]}}";
  }
  layouts += "}";
  list += "]}";
  std::ofstream(dir + "/handsets.json") << layouts;
  std::ofstream(dir + "/query-handsets.json") << list;
}

struct Gateway {
  fanout::TempDir dir;
  uint16_t http_port = 0;
  DevicePublicKey device{};
  std::unique_ptr<fanout::Child> process;
  std::string log;
};

std::unique_ptr<Gateway> start_gateway(const std::string& binary, size_t bytes, size_t handsets,
                                       std::string& error) {
  auto gw = std::make_unique<Gateway>();
  const auto& d = gw->dir;
  std::filesystem::create_directories(d.file("www"));
  std::ofstream(d.file("www/index.html")) << "<html></html>";
  write_project(d.file("project"), bytes, handsets);
  std::ofstream(d.file("identity.json")) << R"({"device_id":"bench-gateway"})";
  if (!pelmora::testing::write_device_key(d.file("device.key"), gw->device)) {
    error = "device key generation failed";
    return nullptr;
  }
  gw->http_port = pelmora::testing::free_port();
  const std::string config = d.file("gateway.json");
  std::ofstream(config) << "{\"host\":\"127.0.0.1\",\"port\":" << gw->http_port
                        << ",\"logLevel\":\"error\",\"staticDir\":\"" << d.file("www") << "\",\"assetsDir\":\""
                        << d.file("project") << "\",\"identityDocumentPath\":\"" << d.file("identity.json")
                        << "\",\"deviceKeyPath\":\"" << d.file("device.key")
                        << "\",\"embeddedMqttBrokerPassword\":\"bench-broker-pw\",\"connectors\":[]}";
  gw->log = d.file("gateway.log");
  gw->process = std::make_unique<fanout::Child>(
      std::vector<std::string>{binary, "--embedded-mqtt-broker-port", std::to_string(pelmora::testing::free_port())},
      std::vector<std::string>{"PELMORA_CONFIG_FILE=" + config, "PATH=/usr/bin:/bin"}, d.path(), gw->log);
  if (!fanout::wait_for_port(*gw->process, gw->http_port, std::chrono::seconds(60))) {
    error = "pelmora-server did not start: " + fanout::tail_of(gw->log);
    return nullptr;
  }
  return gw;
}

// A secure panel session on one socket.
struct Panel {
  explicit Panel(asio::any_io_executor ex) : ws(ex) {}
  Ws ws;
  PanelSecure secure;
  beast::flat_buffer buf;
  std::string plain;

  asio::awaitable<bool> open(uint16_t port, const DevicePublicKey& device) {
    auto [ec] = co_await ws.next_layer().async_connect({asio::ip::address_v4::loopback(), port}, kTuple);
    if (ec) co_return false;
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.read_message_max(64 << 20);
    std::tie(ec) = co_await ws.async_handshake("127.0.0.1", "/ui-panel", kTuple);
    if (ec) co_return false;
    ws.text(true);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(secure.client_hello()), kTuple);
    if (wec) co_return false;
    auto [rec, rn] = co_await ws.async_read(buf, kTuple);
    if (rec) co_return false;
    const bool ok = secure.accept_server_hello(fanout::view_of(buf), device);
    buf.consume(buf.size());
    co_return ok;
  }
  asio::awaitable<bool> send(std::string_view request) {
    auto [ec, n] = co_await ws.async_write(asio::buffer(secure.seal(request)), kTuple);
    co_return !ec;
  }
  // The next reply that is not a status tick, opened into `plain`.
  asio::awaitable<bool> reply() {
    for (;;) {
      buf.consume(buf.size());
      auto [ec, n] = co_await ws.async_read(buf, kTuple);
      if (ec || !secure.open(fanout::view_of(buf), plain)) co_return false;
      if (plain.find("brain_status_color_msg") == std::string::npos) co_return true;
    }
  }
};

struct Latencies {
  std::vector<double> ms;
  void add(int64_t start_ns) { ms.push_back((now_ns() - start_ns) / 1e6); }
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  double p99() const {
    if (ms.empty()) return 0;
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, s.size() * 99 / 100)];
  }
};

// Pings another, already open panel until `stop`.
asio::awaitable<void> probe_pings(Panel& p, const std::atomic<bool>& stop, Latencies& out, bool& failed) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!stop) {
    const int64_t t = now_ns();
    if (!co_await p.send(R"({"type":"ping"})") || !co_await p.reply() ||
        p.plain.find(R"("pong")") == std::string::npos) {
      failed = true;
      co_return;
    }
    out.add(t);
    pause.expires_after(kProbeEvery);
    co_await pause.async_wait(kTuple);
  }
}

// GET /healthz on one kept-alive connection until `stop`.
asio::awaitable<void> probe_health(uint16_t port, const std::atomic<bool>& stop, Latencies& out, bool& failed) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, kTuple);
  if (cec) {
    failed = true;
    co_return;
  }
  s.set_option(tcp::no_delay(true));
  asio::steady_timer pause(s.get_executor());
  beast::flat_buffer buf;
  http::request<http::empty_body> req(http::verb::get, "/healthz", 11);
  req.set(http::field::host, "127.0.0.1");
  while (!stop) {
    const int64_t t = now_ns();
    auto [wec, wn] = co_await http::async_write(s, req, kTuple);
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(s, buf, res, kTuple);
    if (wec || rec || res.result() != http::status::ok) {
      failed = true;
      co_return;
    }
    out.add(t);
    pause.expires_after(kProbeEvery);
    co_await pause.async_wait(kTuple);
  }
}

// One panel of the storm: session, then its handset's layout.
asio::awaitable<void> storm_panel(uint16_t port, DevicePublicKey device, std::string layout, int64_t start_ns,
                                  std::atomic<size_t>& done, std::atomic<int64_t>& last_ns, std::atomic<size_t>& failed) {
  Panel p(co_await asio::this_coro::executor);
  if (!co_await p.open(port, device) ||
      !co_await p.send(R"({"method":"GET","path":"/api/v1/space/layout/)" + layout + "\"}") || !co_await p.reply() ||
      p.plain.find("\"handset_id\":\"" + layout + "\"") == std::string::npos) {
    ++failed;
    co_return;
  }
  int64_t t = now_ns() - start_ns;
  int64_t prev = last_ns.load();
  while (t > prev && !last_ns.compare_exchange_weak(prev, t)) {
  }
  ++done;
}

// One row: `panels` at once, a handsets.json of `mib` MiB in `handsets`
// layouts of equal size, panel i asking for handset i modulo their count.
struct Setup {
  size_t panels = 0;
  size_t mib = 0;
  size_t handsets = 0;
};

struct Row {
  double all_ms = 0;
  Latencies health, pings;
  size_t answered = 0, failed = 0;
  bool probe_failed = false;
};

bool run_row(const std::string& binary, const Setup& setup, Row& row, std::string& error) {
  auto gw = start_gateway(binary, setup.mib << 20, setup.handsets, error);
  if (!gw) return false;

  // The probes on threads of their own, opened before the storm.
  asio::io_context probe_ioc(1), health_ioc(1), storm_ioc(1);
  std::atomic<bool> stop{false};
  Panel probe(probe_ioc.get_executor());
  bool opened = false;
  asio::co_spawn(probe_ioc, [&]() -> asio::awaitable<void> { opened = co_await probe.open(gw->http_port, gw->device); },
                 asio::detached);
  probe_ioc.run();
  probe_ioc.restart();
  if (!opened) {
    error = "probe panel did not open: " + fanout::tail_of(gw->log);
    return false;
  }
  asio::co_spawn(probe_ioc, probe_pings(probe, stop, row.pings, row.probe_failed), asio::detached);
  asio::co_spawn(health_ioc, probe_health(gw->http_port, stop, row.health, row.probe_failed), asio::detached);
  std::thread probe_thread([&] { probe_ioc.run(); });
  std::thread health_thread([&] { health_ioc.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the probes' quiet baseline

  std::atomic<size_t> done{0}, failed{0};
  std::atomic<int64_t> last{0};
  const int64_t start = now_ns();
  for (size_t i = 0; i < setup.panels; ++i)
    asio::co_spawn(storm_ioc,
                   storm_panel(gw->http_port, gw->device, handset_id(i % setup.handsets), start, done, last, failed),
                   asio::detached);
  storm_ioc.run();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // and after it
  stop = true;
  probe_thread.join();
  health_thread.join();
  row.all_ms = last.load() / 1e6;
  row.answered = done;
  row.failed = failed;
  gw->process->stop();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = PELMORA_SERVER_BINARY;
  // The 10 MiB project of 20 handsets at 1, 20 and 50 panels, then 50
  // panels asking for one 4 MiB layout.
  std::vector<Setup> setups{{1, 10, 20}, {20, 10, 20}, {50, 10, 20}, {50, 4, 1}};
  std::vector<size_t> counts;
  size_t mib = 10, handsets = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--server")) binary = argv[i + 1];
    if (!std::strcmp(argv[i], "--mib")) mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--handsets")) handsets = std::max<size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
    if (!std::strcmp(argv[i], "--panels")) {
      for (const char* p = argv[i + 1]; *p;) {
        char* end = nullptr;
        counts.push_back(std::strtoul(p, &end, 10));
        p = *end ? end + 1 : end;
      }
    }
  }
  if (!counts.empty()) {
    setups.clear();
    for (size_t n : counts) setups.push_back({n, mib, handsets});
  }
  std::printf("Layout storm: N panels open their sessions at once and each asks for a layout from handsets.json;\n"
              "meanwhile /healthz and another panel's ping every %lld ms.\n\n",
              static_cast<long long>(kProbeEvery.count()));
  std::printf("| panels | handsets.json | layout asked | all layouts in | answered | /healthz max | /healthz p99 "
              "| ping max | ping p99 |\n"
              "|---|---|---|---|---|---|---|---|---|\n");
  int status = 0;
  for (const Setup& setup : setups) {
    Row row;
    std::string error;
    const double layout_mib = static_cast<double>(setup.mib) / static_cast<double>(setup.handsets);
    std::printf("| %zu | %zu MiB | %.1f MiB |", setup.panels, setup.mib, layout_mib);
    if (!run_row(binary, setup, row, error)) {
      std::printf(" failed: %s |\n", error.c_str());
      status = 1;
      continue;
    }
    std::printf(" %.0f ms | %zu/%zu | %.1f ms | %.1f ms | %.1f ms | %.1f ms |%s\n", row.all_ms, row.answered,
                setup.panels, row.health.max(), row.health.p99(), row.pings.max(), row.pings.p99(),
                row.probe_failed ? " probe failed" : "");
    if (row.answered != setup.panels || row.probe_failed) status = 1;
    std::fflush(stdout);
  }
  return status;
}
