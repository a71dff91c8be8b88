// The write gate over real loopback sockets: a WebSocket client (Beast) on
// one side, the server's stream over the gate on the other.
#include "ws/transport/write_gate.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "ws/transport/frame.h"
#include "ws/transport/ws_stream.h"

namespace pelmora::ws::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Client = websocket::stream<tcp::socket>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One connection: the server stream open and framing, the client connected.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
  }

  // Runs the server and client bodies to their end (at most 20 s).
  template <class Server, class ClientBody>
  void run(Server server_body, ClientBody client_body) {
    asio::co_spawn(ex_, [&]() -> asio::awaitable<void> {
      Socket s(ex_);
      co_await acceptor_.async_accept(s, asio::use_awaitable);
      // Small buffers, so a large write stalls until the client reads.
      s.set_option(asio::socket_base::send_buffer_size(8192));
      server_.emplace(std::move(s));
      co_await server_->async_accept(asio::use_awaitable);
      server_->next_layer().start_framing();
      server_->next_layer().next_layer().non_blocking(true);
      co_await server_body(*server_);
    }, [&](std::exception_ptr e) { server_error_ = e; });
    asio::co_spawn(ioc_, [&]() -> asio::awaitable<void> {
      client_.next_layer().open(tcp::v4());
      client_.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
      co_await client_.next_layer().async_connect(acceptor_.local_endpoint(), asio::use_awaitable);
      co_await client_.async_handshake("127.0.0.1", "/", asio::use_awaitable);
      co_await client_body(client_);
    }, [&](std::exception_ptr e) { client_error_ = e; });
    asio::steady_timer guard(ioc_, std::chrono::seconds(20));
    guard.async_wait([&](beast::error_code ec) {
      if (!ec) ioc_.stop();
    });
    while (!ioc_.stopped() && (!server_done() || !client_done())) ioc_.run_one();
    guard.cancel();
    ASSERT_TRUE(server_done() && client_done()) << "timed out";
    if (server_error_ && *server_error_) std::rethrow_exception(*server_error_);
    if (client_error_ && *client_error_) std::rethrow_exception(*client_error_);
  }

  bool server_done() const { return server_error_.has_value(); }
  bool client_done() const { return client_error_.has_value(); }

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(ioc_, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  asio::io_context ioc_{1};
  Executor ex_{ioc_.get_executor()};
  tcp::acceptor acceptor_{ioc_};
  std::optional<WsStream> server_;
  Client client_{ioc_};
  std::optional<std::exception_ptr> server_error_, client_error_;
};

std::string frames(int count, size_t size) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string text = std::to_string(i);
    text.resize(size, '.');
    append_frame(out, kOpText, text);
  }
  return out;
}

// A pong the WebSocket layer owes while the server's own frames are still
// going out waits for their end: the client reads every frame intact, then
// the pong.
TEST_F(GateTest, PongWaitsForTheOwnWriteUnderWay) {
  constexpr int kFrames = 400;
  const std::string own = frames(kFrames, 8000);
  bool own_started = false;
  int frames_before_pong = -1;
  run(
      [&](WsStream& ws) -> asio::awaitable<void> {
        // The reader answers the client's ping by itself.
        asio::co_spawn(ex_, [&]() -> asio::awaitable<void> {
          beast::flat_buffer b;
          for (;;) {
            auto [ec, n] = co_await ws.async_read(b, kTuple);
            if (ec) co_return;
            b.consume(b.size());
          }
        }, asio::detached);
        EXPECT_TRUE(ws.next_layer().own_turn());
        own_started = true;
        auto [ec, n] = co_await ws.next_layer().async_write_own(asio::buffer(own), kTuple);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(n, own.size());
      },
      [&](Client& c) -> asio::awaitable<void> {
        while (!own_started) co_await pause(std::chrono::milliseconds(5));
        int got = 0;
        c.control_callback([&](websocket::frame_type kind, beast::string_view) {
          if (kind == websocket::frame_type::pong) frames_before_pong = got;
        });
        co_await c.async_ping({}, asio::use_awaitable);
        // Time for the server to read the ping while its write stalls.
        co_await pause(std::chrono::milliseconds(200));
        beast::flat_buffer b;
        while (got < kFrames) {
          co_await c.async_read(b, asio::use_awaitable);
          std::string text = beast::buffers_to_string(b.data());
          EXPECT_EQ(text.size(), 8000u);
          EXPECT_EQ(text.substr(0, text.find('.')), std::to_string(got));
          b.consume(b.size());
          ++got;
        }
        // The pong comes in with the next read; nothing follows it.
        asio::steady_timer stop(ioc_, std::chrono::milliseconds(500));
        stop.async_wait([&](beast::error_code ec) {
          if (!ec) c.next_layer().close();
        });
        [[maybe_unused]] auto [ec, n] = co_await c.async_read(b, kTuple);
        stop.cancel();
        server_->next_layer().next_layer().close();
      });
  EXPECT_EQ(frames_before_pong, kFrames);
}

// After the WebSocket layer has answered the client's close, the server's
// own frames are refused: nothing may follow a close frame.
TEST_F(GateTest, NoOwnFrameAfterTheCloseFrame) {
  beast::error_code own_ec;
  bool turn_after_close = true;
  run(
      [&](WsStream& ws) -> asio::awaitable<void> {
        beast::flat_buffer b;
        auto [ec, n] = co_await ws.async_read(b, kTuple);
        EXPECT_EQ(ec, websocket::error::closed);
        turn_after_close = ws.next_layer().own_turn();
        const std::string late = frames(1, 10);
        std::tie(own_ec, n) = co_await ws.next_layer().async_write_own(asio::buffer(late), kTuple);
      },
      [&](Client& c) -> asio::awaitable<void> {
        // Completes once the server's close frame came back.
        co_await c.async_close(websocket::close_code::normal, asio::use_awaitable);
      });
  EXPECT_FALSE(turn_after_close);
  EXPECT_EQ(own_ec, websocket::error::closed);
}

}  // namespace
}  // namespace pelmora::ws::transport
