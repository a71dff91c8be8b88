// Controller commands fanned out to many real panel connections of an
// in-process server on one thread, as the gateway runs: no panel is left
// out, each one gets everything in order, a panel whose socket is full
// holds up none of the others, and neither does one whose large message is
// being sealed.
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
#include "core/core.h"
#include "event/command.h"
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
    testing::write_file(dir_.file("identity.json"), R"({"device_id": "unit"})");
    if (!pelmora::testing::write_device_key(dir_.file("device.key"), device_)) return;
    config::AppConfig cfg = config::AppConfig::defaults();
    cfg.enable_delta_batch = false;
    core_ = std::make_shared<core::Core>(ioc_.get_executor(), std::move(model).value(), core::CoreOptions::from(cfg));
    events_.emplace(core_->subscribe_ui_events(ioc_.get_executor()));
    auto ws = bootstrap::build_ws_router(cfg, core_, blocking_.get_executor(), dir_.file("identity.json"),
                                         dir_.file("device.key"));
    if (!ws.ok()) return;
    auto router = std::make_shared<const http::Router>(std::move(ws->router));
    auto listener = http::bind_listener(ioc_.get_executor(), {asio::ip::address_v4::loopback(), 0});
    if (!listener.ok()) return;
    listener_.emplace(std::move(listener).value());
    port_ = listener_->local_endpoint().port();
    asio::co_spawn(ioc_, http::serve(*listener_, router), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The listener closes; the thread returns once the panels' sessions
  // have ended and nothing is left to run.
  ~Server() {
    asio::post(ioc_, [this] {
      if (listener_) listener_->close();
    });
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  const pelmora::testing::DevicePublicKey& device() const { return device_; }

  // How many times the controllers have heard that a panel left, counted
  // on the service's thread.
  size_t departures() {
    std::promise<size_t> count;
    asio::post(ioc_, [&] {
      while (auto r = events_->try_receive()) {
        if (r->item && r->item->text.find(R"("event":"disconnected")") != std::string::npos) ++departures_;
      }
      count.set_value(departures_);
    });
    return count.get_future().get();
  }

  // Keeps the blocking pool's one thread busy until released (or gone).
  class PoolHold {
   public:
    explicit PoolHold(asio::thread_pool& pool) {
      asio::post(pool, [released = released_.get_future()] { released.wait(); });
    }
    ~PoolHold() { release(); }
    void release() {
      if (held_) released_.set_value();
      held_ = false;
    }

   private:
    std::promise<void> released_;
    bool held_ = true;
  };
  std::unique_ptr<PoolHold> hold_pool() { return std::make_unique<PoolHold>(blocking_); }

  // A controller command changing t1's text to `value`, applied on the
  // service's thread.
  void command(const std::string& value) {
    static constexpr event::CommandLog kLog{"test", "fan_out_test", "navigation out", "panel out"};
    auto cmd = json::Json{{"actions", json::Json::array({{{"name", "Lamp"}, {"event", "text"}, {"value", value}}})}};
    std::promise<void> applied;
    asio::post(ioc_, [&] {
      core_->apply_command("h1", event::collect_command_items(std::move(cmd)), kLog);
      applied.set_value();
    });
    applied.get_future().get();
  }

 private:
  testing::TempDir dir_;
  pelmora::testing::DevicePublicKey device_{};
  // The pool outlives the context: what is suspended there holds its strands.
  asio::thread_pool blocking_{1};
  asio::io_context ioc_{1};
  std::shared_ptr<core::Core> core_;
  std::optional<core::UiEventSubscription> events_;
  size_t departures_ = 0;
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

  // A ping answered.
  bool ping() {
    ws_.write(asio::buffer(secure_.seal(R"({"type":"ping"})")));
    json::Json reply = next_panel_message();
    return reply.is_object() && reply.value("type", "") == "pong";
  }

  // Bytes that have reached the socket and are not read yet.
  size_t unread() { return ws_.next_layer().available(); }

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
    for (int k = 0; k < kPerBurst; ++k) server.command(std::to_string(burst * kPerBurst + k));
    for (size_t p = 0; p < panels.size(); ++p) {
      for (int k = 0; k < kPerBurst; ++k) {
        ASSERT_EQ(panels[p]->next_value(), std::to_string(burst * kPerBurst + k)) << "panel " << p;
      }
    }
  }
  const size_t count = panels.size();
  panels.clear();
  EXPECT_TRUE(pelmora::testing::wait_until([&] { return server.departures() == count; }, std::chrono::seconds(10)));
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
    for (int k = 0; k < kMessages; ++k) server.command(std::to_string(k) + big);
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
  EXPECT_TRUE(pelmora::testing::wait_until([&] { return server.departures() == 2; }, std::chrono::seconds(10)));
}

// A large message is sealed on the blocking pool, not on the thread that
// runs every session: while the pool is held, another panel's ping is
// answered, and nothing after the large message reaches its panel (a
// sealing on the thread would have written it already); released, the
// panel gets every message in order.
TEST(FanOutTest, ALargeMessageIsSealedOffTheThreadAndKeepsItsPlace) {
  Attached a;
  ASSERT_TRUE(a.server.ok());
  ASSERT_NO_FATAL_FAILURE(a.attach(1));
  Panel& waiting = *a.panels[0];
  Panel other(a.ctx, a.server);
  ASSERT_TRUE(other.verified());

  const std::string large = "large:" + std::string(256 * 1024, 'x');
  auto hold = a.server.hold_pool();
  a.server.command("before");
  a.server.command(large);
  a.server.command("after");
  // Once "before" is out, the writer is waiting for the pool's sealing.
  ASSERT_EQ(waiting.next_value(), "before");
  EXPECT_TRUE(other.ping());
  EXPECT_TRUE(other.ping());
  EXPECT_EQ(waiting.unread(), 0u);

  hold->release();
  EXPECT_EQ(waiting.next_value(), large);
  EXPECT_EQ(waiting.next_value(), "after");
  EXPECT_TRUE(waiting.ping()) << "its own replies follow";
}

}  // namespace
}  // namespace pelmora::ws::transport
