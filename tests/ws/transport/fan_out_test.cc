// Controller panel messages fanned out to many real panel connections of an
// in-process server: the dispatcher's writers run on the delivering thread
// and in chunks on others, so these check that no panel is left out, that
// each one gets everything in order, and that a panel whose socket is full
// holds up none of the others.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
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
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "common/json.h"
#include "http/server.h"
#include "logging/log.h"
#include "testing/net.h"
#include "ws/bootstrap/build_ws_router.h"
#include "ws/hub/wake_list.h"
#include "testing/panel_secure.h"
#include "ws/ws_fixture.h"

namespace pelmora::ws::transport {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// The panel service (batching off) on a loopback port, run by `threads`
// threads.
class Server {
 public:
  explicit Server(unsigned threads) : ioc_(static_cast<int>(threads)) {
    logging::init("error");
    auto model = handset::load_from_assets_dir(testing::fixture_project());
    auto handsets = std::make_shared<const handset::HandsetManager>(std::move(model).value());
    auto engine = std::make_shared<state::LockedEventHandler>(std::in_place, handsets);
    testing::write_file(dir_.file("identity.json"), R"({"device_id": "unit"})");
    if (!pelmora::testing::write_device_key(dir_.file("device.key"), device_)) return;
    config::AppConfig cfg = config::AppConfig::defaults();
    cfg.enable_delta_batch = false;
    auto ws = bootstrap::build_ws_router(ioc_.get_executor(), cfg, handsets, bus_, engine, dir_.file("identity.json"),
                                         dir_.file("device.key"));
    if (!ws.ok()) return;
    state_ = ws->state;
    auto router = std::make_shared<const http::Router>(std::move(ws->router));
    auto listener = http::bind_listener(ioc_.get_executor(), {asio::ip::address_v4::loopback(), 0});
    if (!listener.ok()) return;
    listener_.emplace(std::move(listener).value());
    port_ = listener_->local_endpoint().port();
    asio::co_spawn(ioc_, http::serve(*listener_, router), asio::detached);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // Ends the service the way it ends for real: the panel queue's sender
  // goes (so the dispatcher ends) and the listener closes; the threads
  // return once nothing is left to run.
  ~Server() {
    bus_->panel_tx = bus::Sender<bus::PanelMessage>();
    if (listener_) asio::post(ioc_, [this] { listener_->close(); });
    for (auto& t : threads_) t.join();
  }

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  const pelmora::testing::DevicePublicKey& device() const { return device_; }
  size_t client_count() const { return state_->hub->client_count(); }

  // Runs `f` on one of the service's threads.
  void post(std::function<void()> f) { asio::post(ioc_, std::move(f)); }

  // A controller message changing t1 of h1 to `value`.
  void inject(const std::string& value) {
    auto msg = json::parse(R"({"type":"handset_delta_message","handset_id":"h1","deltas":[{"handset_id":"h1",)"
                           R"("new_value":")" +
                           value + R"(","page_id":"p1","property_name":"uiState","view_id":"t1"}]})");
    ASSERT_EQ(bus_->panel_tx.try_send(std::move(msg).value()), bus::SendStatus::kSent);
  }

 private:
  testing::TempDir dir_;
  pelmora::testing::DevicePublicKey device_{};
  std::shared_ptr<bus::EventBus> bus_ = std::make_shared<bus::EventBus>();
  asio::io_context ioc_;
  std::shared_ptr<const state::WsState> state_;
  std::optional<tcp::acceptor> listener_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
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

// A service run by `threads` threads, with the panels a test attached.
struct Attached {
  explicit Attached(unsigned threads) : server(threads) {}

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

// More panels than one thread wakes on its own: every panel gets every
// message of two bursts, in order.
TEST(FanOutTest, AWideFanOutReachesEveryPanelInOrder) {
  Attached a(4);
  ASSERT_TRUE(a.server.ok());
  ASSERT_NO_FATAL_FAILURE(a.attach(2 * hub::WakeList::kPerThread + 3));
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
  EXPECT_TRUE(pelmora::testing::wait_until([&] { return server.client_count() == 0; }, std::chrono::seconds(10)));
}

// Counts the calls for other threads while it lives.
struct SpreadCalls {
  SpreadCalls() {
    hub::WakeList::set_spread_call([this] { calls.fetch_add(1); });
  }
  ~SpreadCalls() { hub::WakeList::set_spread_call(nullptr); }
  std::atomic<int> calls{0};
};

// A backlog for one panel is still one panel's work: its round stays on the
// thread that woke the dispatcher and calls no other thread in, while one
// message to more panels than a thread serves alone does.
TEST(FanOutTest, OnlyAFanOutToManyPanelsCallsOtherThreadsIn) {
  Attached a(1);
  ASSERT_TRUE(a.server.ok());
  ASSERT_NO_FATAL_FAILURE(a.attach(1));
  Server& server = a.server;
  auto& panels = a.panels;

  SpreadCalls spread;
  constexpr int kBacklog = 40;  // more messages than a round serves locally, fewer than a round takes
  std::promise<void> release;
  server.post([held = release.get_future().share()] { held.wait(); });
  for (int k = 0; k < kBacklog; ++k) server.inject(std::to_string(k));
  release.set_value();
  for (int k = 0; k < kBacklog; ++k) ASSERT_EQ(panels[0]->next_value(), std::to_string(k));
  EXPECT_EQ(spread.calls.load(), 0);

  constexpr size_t kWide = 17;  // the dispatcher serves up to 16 panels on the waking thread
  ASSERT_NO_FATAL_FAILURE(a.attach(kWide));
  server.inject("wide");
  for (auto& p : panels) ASSERT_EQ(p->next_value(), "wide");
  EXPECT_GE(spread.calls.load(), 1);
  panels.clear();
  EXPECT_TRUE(pelmora::testing::wait_until([&] { return server.client_count() == 0; }, std::chrono::seconds(10)));
}

// With one thread for the whole service, a writer that waited for its full
// socket would stop every other panel: the one that reads must still get
// every message.
TEST(FanOutTest, APanelWithAFullSocketHoldsUpNoOther) {
  Deadline deadline(120);
  Server server(1);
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
  EXPECT_TRUE(pelmora::testing::wait_until([&] { return server.client_count() == 0; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace pelmora::ws::transport
