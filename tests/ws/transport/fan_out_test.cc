// Controller panel messages fanned out to many real panel connections of an
// in-process server on one thread, as the gateway runs: no panel is left
// out, each one gets everything in order, and a panel whose socket is full
// holds up none of the others.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "common/json.h"
#include "http/server.h"
#include "logging/log.h"
#include "testing/net.h"
#include "ws/bootstrap/build_ws_router.h"
#include "testing/panel_secure.h"
#include "ws/ws_fixture.h"

namespace pelmora::ws::transport {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// The panel service (batching off) on a loopback port, run by a thread of
// its own.
class Server {
 public:
  Server() {
    logging::init("error");
    auto model = handset::load_from_assets_dir(testing::fixture_project());
    auto handsets = std::make_shared<const handset::HandsetManager>(std::move(model).value());
    auto engine = std::make_shared<event::EventHandler>(handsets);
    testing::write_file(dir_.file("identity.json"), R"({"device_id": "unit"})");
    if (!pelmora::testing::write_device_key(dir_.file("device.key"), device_)) return;
    config::AppConfig cfg = config::AppConfig::defaults();
    cfg.enable_delta_batch = false;
    auto ws = bootstrap::build_ws_router(ioc_.get_executor(), cfg, handsets, bus_, engine, blocking_.get_executor(),
                                         dir_.file("identity.json"), dir_.file("device.key"));
    if (!ws.ok()) return;
    state_ = ws->state;
    auto router = std::make_shared<const http::Router>(std::move(ws->router));
    auto listener = http::bind_listener(ioc_.get_executor(), {asio::ip::address_v4::loopback(), 0});
    if (!listener.ok()) return;
    listener_.emplace(std::move(listener).value());
    port_ = listener_->local_endpoint().port();
    asio::co_spawn(ioc_, http::serve(*listener_, router), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Ends the service the way it ends for real: the panel queue closes (so
  // the dispatcher ends) and the listener closes; the thread returns once
  // nothing is left to run.
  ~Server() {
    asio::post(ioc_, [this] {
      bus_->panel_tx->close();
      if (listener_) listener_->close();
    });
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  const pelmora::testing::DevicePublicKey& device() const { return device_; }

  // The panels attached to h1, counted on the service's thread.
  size_t attached() {
    std::promise<size_t> count;
    asio::post(ioc_, [&] { count.set_value(state_->hub->clients_of("h1").size()); });
    return count.get_future().get();
  }

  // A controller message changing t1 of h1 to `value`, queued on the
  // service's thread.
  void inject(const std::string& value) {
    auto msg = json::parse(R"({"type":"handset_delta_message","handset_id":"h1","deltas":[{"handset_id":"h1",)"
                           R"("new_value":")" +
                           value + R"(","page_id":"p1","property_name":"uiState","view_id":"t1"}]})");
    std::promise<bool> queued;
    asio::post(ioc_, [&] { queued.set_value(bus_->panel_tx->try_send(boost::system::error_code(), std::move(msg).value())); });
    ASSERT_TRUE(queued.get_future().get());
  }

 private:
  testing::TempDir dir_;
  pelmora::testing::DevicePublicKey device_{};
  // The pool outlives the context: what is suspended there holds its strands.
  asio::thread_pool blocking_{1};
  asio::io_context ioc_{1};
  std::shared_ptr<bus::EventBus> bus_ = std::make_shared<bus::EventBus>(ioc_.get_executor());
  std::shared_ptr<const state::WsState> state_;
  std::optional<tcp::acceptor> listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Blocking reads cannot time out (Asio waits again after a receive time
// limit), so a test that hangs ends its process instead.
struct Deadline {
  explicit Deadline(unsigned seconds) { ::alarm(seconds); }
  ~Deadline() { ::alarm(0); }
};

// One secure panel on its own blocking socket.
class Panel {
 public:
  Panel(asio::io_context& ctx, const Server& server, int rcvbuf = 0) : ws_(ctx) {
    const uint16_t port = server.port();
    tcp::socket& s = ws_.next_layer();
    s.open(tcp::v4());
    if (rcvbuf > 0) s.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    s.connect({asio::ip::address_v4::loopback(), port});
    ws_.handshake("127.0.0.1", "/ui-panel");
    ws_.write(asio::buffer(secure_.client_hello()));
    boost::beast::flat_buffer buf;
    ws_.read(buf);
    verified_ = secure_.accept_server_hello(boost::beast::buffers_to_string(buf.data()), server.device());
  }

  bool verified() const { return verified_; }

  // Attached to h1 once its snapshot is in.
  void attach() {
    ws_.write(asio::buffer(secure_.seal(R"({"method":"POST","path":"/api/v1/set-handset","body":{"handset_id":"h1"}})")));
    next_panel_message();
  }

  // The next message that is not a status tick.
  json::Json next_panel_message() {
    for (;;) {
      boost::beast::flat_buffer buf;
      ws_.read(buf);
      std::string text;
      if (!secure_.open(boost::beast::buffers_to_string(buf.data()), text)) return nullptr;
      auto msg = json::parse(text);
      if (!msg.ok()) return nullptr;
      if (!msg->is_object() || msg->value("type", "") != "brain_status_color_msg") return std::move(msg).value();
    }
  }

  // The value of the next delta message (empty for anything else).
  std::string next_value() {
    json::Json m = next_panel_message();
    if (!m.is_object() || m.value("type", "") != "handset_delta_message" || !m["deltas"].is_array() || m["deltas"].empty()) return {};
    return m["deltas"][0].value("new_value", "");
  }

  void close() { ws_.next_layer().close(); }

 private:
  websocket::stream<tcp::socket> ws_;
  pelmora::testing::PanelSecure secure_;
  bool verified_ = false;
};

// A service with the panels a test attached.
struct Attached {
  // Opens verified panels attached to h1 until there are `count`.
  void attach(size_t count) {
    while (panels.size() < count) {
      panels.push_back(std::make_unique<Panel>(ctx, server));
      ASSERT_TRUE(panels.back()->verified());
      panels.back()->attach();
    }
  }

  Deadline deadline{120};
  Server server;
  asio::io_context ctx;
  std::vector<std::unique_ptr<Panel>> panels;
};

// Many panels: every panel gets every message of two bursts, in order.
TEST(FanOutTest, AWideFanOutReachesEveryPanelInOrder) {
  Attached a;
  ASSERT_TRUE(a.server.ok());
  ASSERT_NO_FATAL_FAILURE(a.attach(40));
  Server& server = a.server;
  auto& panels = a.panels;
  constexpr int kPerBurst = 20;
  for (int burst = 0; burst < 2; ++burst) {
    for (int k = 0; k < kPerBurst; ++k) server.inject(std::to_string(burst * kPerBurst + k));
    for (size_t p = 0; p < panels.size(); ++p) {
      for (int k = 0; k < kPerBurst; ++k) {
        ASSERT_EQ(panels[p]->next_value(), std::to_string(burst * kPerBurst + k)) << "panel " << p;
      }
    }
  }
  panels.clear();
  EXPECT_TRUE(pelmora::testing::wait_until([&] { return server.attached() == 0; }, std::chrono::seconds(10)));
}

// With one thread for the whole service, a writer that waited for its full
// socket would stop every other panel: the one that reads must still get
// every message.
TEST(FanOutTest, APanelWithAFullSocketHoldsUpNoOther) {
  Deadline deadline(120);
  Server server;
  ASSERT_TRUE(server.ok());
  asio::io_context ctx;
  Panel stalled(ctx, server, 4096);
  ASSERT_TRUE(stalled.verified());
  stalled.attach();
  Panel reader(ctx, server);
  ASSERT_TRUE(reader.verified());
  reader.attach();
  // Far more than the stalled socket holds, far fewer messages than a queue.
  const std::string big(16384, 'x');
  constexpr int kMessages = 300;
  // Sent while the reader reads: a reader that stopped reading for the
  // send limit would be ended too, and rightly so.
  std::thread controller([&] {
    for (int k = 0; k < kMessages; ++k) server.inject(std::to_string(k) + big);
  });
  int got = 0;
  try {
    while (got < kMessages && reader.next_value() == std::to_string(got) + big) ++got;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "reader ended after " << got << " messages: " << e.what();
  }
  controller.join();
  EXPECT_EQ(got, kMessages);
  stalled.close();
  reader.close();
  EXPECT_TRUE(pelmora::testing::wait_until([&] { return server.attached() == 0; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace pelmora::ws::transport
