/*
 * Relays MQTT-over-WebSocket clients to mosquitto's Unix socket. serve() accepts TCP connections,
 * refuses any beyond max_connections and spawns one Session per client. Each Session reads the
 * HTTP upgrade head, accepts the WebSocket (answering "mqtt" when offered), connects to the Unix
 * socket, then runs one pump coroutine per direction. Impl is shared by the relay and every
 * session: its set and count of open sessions let serve() enforce the limit and let stop() close
 * them all. Every loop rechecks closed_ after each await, because close() may run from the
 * deadline timer, the other pump or stop() while it is suspended.
 */
#include "mqtt_broker/ws_relay.h"

#include <array>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>

#include "logging/log.h"
#include "logging/run_guard.h"
#include "mqtt_broker/log_target.h"
#include "mqtt_broker/mqtt_frame.h"
#include "net/listener.h"

namespace pelmora::mqtt_broker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Awaited operations yield (error_code, ...) tuples instead of throwing, so each step checks its
// own error.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// True when the comma-separated Sec-WebSocket-Protocol list offers "mqtt".
bool offers_mqtt(std::string_view list) {
  // Example: " foo ,\tmqtt" gives "foo", then "mqtt" after trimming, so true; an absent header
  // arrives as an empty list and gives false.
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "mqtt") return true;
    // On the last item comma is npos, and npos + 1 wraps to 0, so without this break the list
    // would never shrink.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

class Session;

// Held through shared_ptr by WsRelay, by serve() and by every Session, so it outlives the relay
// while any of them runs.
struct WsRelay::Impl {
  Impl(asio::io_context& ioc, RelayOptions opts) : ioc(ioc), options(std::move(opts)), acceptor(ioc) {}

  asio::io_context& ioc;
  RelayOptions options;
  tcp::acceptor acceptor;
  // A Session inserts itself on construction and erases itself in close(), so this holds exactly
  // the sessions not yet closed.
  std::unordered_set<Session*> sessions;
  // Counts the same sessions as the set; serve() compares it with max_connections.
  size_t active = 0;
  bool stopped = false;
};

// One client: WebSocket on one side, mosquitto's Unix socket on the other.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<WsRelay::Impl> relay, tcp::socket socket)
      : relay_(std::move(relay)),
        ws_(std::move(socket)),
        broker_(relay_->ioc),
        connect_deadline_(relay_->ioc) {
    relay_->sessions.insert(this);
    ++relay_->active;
  }

  ~Session() { close(); }

  // A co_spawn completion that logs what a task of `session` threw and
  // closes that session alone.
  static auto ends_on_throw(std::shared_ptr<Session> session) {
    // The lambda owns a strong pointer, so the session lives until the spawned task has finished.
    return [session](std::exception_ptr e) {
      if (!e) return;
      logging::log_exception(kRelayTarget, "relay connection failed", e);
      session->close();
    };
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    // One deadline covers the handshake, the broker connect and the client's whole first MQTT
    // packet; only note_first_bytes or close() cancels it.
    connect_deadline_.expires_after(relay_->options.connect_timeout);
    // A weak pointer, so a pending deadline keeps no session alive; a cancelled wait arrives with
    // an error and does nothing.
    connect_deadline_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) {
        PLOG_DEBUG(kRelayTarget, "mqtt connect deadline passed");
        s->close();
      }
    });

    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    // A head over 16 KiB fails the read below, and the connection closes without a response.
    parser.header_limit(16 * 1024);
    // The head only: an upgrade has no body, and a chunked one's trailer
    // would reach fields Beast throws on.
    auto [rec, rn] = co_await http::async_read_header(ws_.next_layer(), buffer, parser, use_tuple);
    (void)rn;
    if (rec || !websocket::is_upgrade(parser.get())) {
      close();
      co_return;
    }
    const auto& request = parser.get();
    bool mqtt = offers_mqtt(request[http::field::sec_websocket_protocol]);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator([mqtt](websocket::response_type& res) {
      if (mqtt) res.set(http::field::sec_websocket_protocol, "mqtt");
    }));
    ws_.binary(true);
    auto [aec] = co_await ws_.async_accept(request, use_tuple);
    // The deadline may have closed the session while the handshake was under way.
    if (aec || closed_) {
      close();
      co_return;
    }

    auto [cec] = co_await broker_.async_connect(
        asio::local::stream_protocol::endpoint(relay_->options.unix_socket_path), use_tuple);
    if (cec || closed_) {
      if (cec) PLOG_WARN(kRelayTarget, "connect to mqtt engine failed", logging::field("error", cec.message()));
      close();
      co_return;
    }
    // Each pump ends in close(), which closes both sockets, so the other pump's pending read fails
    // and it ends too.
    asio::co_spawn(relay_->ioc, [self]() { return self->client_to_broker(); }, ends_on_throw(self));
    co_await broker_to_client();
  }

  // Idempotent: callable from either pump, the deadline, stop() and the destructor, and only the
  // first call unregisters.
  void close() {
    if (closed_) return;
    closed_ = true;
    connect_deadline_.cancel();
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    broker_.close(ec);
    relay_->sessions.erase(this);
    --relay_->active;
  }

 private:
  asio::awaitable<void> client_to_broker() {
    auto self = shared_from_this();
    while (!closed_) {
      // Payload bytes are forwarded as they come, with no regard to WebSocket message or MQTT
      // packet boundaries.
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(in_), use_tuple);
      if (ec || closed_) break;
      if (!connect_seen_) note_first_bytes(n);
      // note_first_bytes closes the session on a malformed header.
      if (closed_) break;
      // The whole chunk is written before the next read, so in_ is never overwritten while still
      // being sent.
      auto [wec, wn] = co_await asio::async_write(broker_, asio::buffer(in_.data(), n), use_tuple);
      (void)wn;
      if (wec) break;
    }
    close();
  }

  asio::awaitable<void> broker_to_client() {
    auto self = shared_from_this();
    while (!closed_) {
      auto [ec, n] = co_await broker_.async_read_some(asio::buffer(out_), use_tuple);
      if (closed_) break;
      if (ec) {
        // mosquitto ended the connection (e.g. refused credentials after
        // its CONNACK): close the WebSocket politely.
        if (ec == asio::error::eof) co_await ws_.async_close(websocket::close_code::normal, use_tuple);
        break;
      }
      // Each chunk read from mosquitto becomes one binary WebSocket message.
      auto [wec, wn] = co_await ws_.async_write(asio::buffer(out_.data(), n), use_tuple);
      (void)wn;
      if (wec) break;
    }
    close();
  }

  // Watches the start of the stream until the client's first packet is
  // complete; then its connect deadline no longer applies.
  void note_first_bytes(size_t n) {
    // Only the first five bytes of the stream are kept, across reads; later bytes only add to
    // received_. Example: reads of 3 and then 100 bytes leave 5 in head_ and received_ at 103.
    for (size_t i = 0; i < n && head_.size() < 5; ++i) head_.push_back(static_cast<uint8_t>(in_[i]));
    received_ += n;
    PacketHeader h = read_packet_header(head_);
    if (h.state == PacketHeader::State::kMalformed) {
      close();
    } else if (h.state == PacketHeader::State::kComplete && received_ >= h.total_length) {
      connect_seen_ = true;
      connect_deadline_.cancel();
    }
  }

  std::shared_ptr<WsRelay::Impl> relay_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::local::stream_protocol::socket broker_;
  asio::steady_timer connect_deadline_;
  std::array<char, 16 * 1024> in_{};
  std::array<char, 16 * 1024> out_{};
  std::vector<uint8_t> head_;
  size_t received_ = 0;
  bool connect_seen_ = false;
  bool closed_ = false;
};

WsRelay::WsRelay(asio::io_context& ioc, RelayOptions options)
    : impl_(std::make_shared<Impl>(ioc, std::move(options))) {}

WsRelay::~WsRelay() { stop(); }

Status WsRelay::bind() {
  auto& opts = impl_->options;
  std::string where = opts.bind_address + ":" + std::to_string(opts.port);
  boost::system::error_code ec;
  // Only an IPv4 literal is accepted; a host name fails here.
  auto address = asio::ip::make_address_v4(opts.bind_address, ec);
  if (ec) return Error("invalid websocket listen address " + opts.bind_address);
  auto bound = net::open_listener(impl_->ioc.get_executor(), tcp::endpoint(address, opts.port));
  if (!bound) return std::move(bound).error().context("bind embedded mqtt broker websocket listener on " + where);
  impl_->acceptor = std::move(bound).value();
  return Status::success();
}

uint16_t WsRelay::local_port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  // 0 before bind() or after the listener is closed.
  return ec ? 0 : ep.port();
}

asio::awaitable<Status> WsRelay::serve() {
  auto impl = impl_;
  asio::steady_timer pause(impl->ioc);
  const net::AcceptRetry retry{kRelayTarget, "websocket relay accept failed; retrying"};
  while (!impl->stopped) {
    Result<tcp::socket> accepted;
    try {
      // net::accept throws when the listener is closed or the coroutine is cancelled.
      accepted = co_await net::accept(impl->acceptor, impl->ioc.get_executor(), retry);
    } catch (const boost::system::system_error&) {
      // stop() closed the listener.
      if (impl->stopped) break;
      // Anything but a stop() (a cancelled coroutine) propagates to serve()'s caller.
      throw;
    }
    // A socket accepted just as stop() ran is closed by its destructor when it leaves scope.
    if (impl->stopped) break;
    if (!accepted) co_return std::move(accepted).error().context("accept websocket connection");
    tcp::socket socket = std::move(accepted).value();
    // Example: with max_connections 1000 and 1000 open sessions, the new client is closed at once.
    if (impl->active >= impl->options.max_connections) {
      PLOG_WARN(kRelayTarget, "connection limit reached, refusing client",
                logging::field("max_connections", impl->options.max_connections));
      boost::system::error_code ignored;
      socket.close(ignored);
    } else {
      // MQTT packets are small and latency-bound: no Nagle delay on relayed writes.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<Session>(impl, std::move(socket));
      asio::co_spawn(impl->ioc, [session]() { return session->run(); }, Session::ends_on_throw(session));
    }
    // The pause follows every accept, refused ones included: the default 1 ms caps accepts at
    // about 1000 a second.
    if (impl->options.accept_pause.count() > 0) {
      pause.expires_after(impl->options.accept_pause);
      co_await pause.async_wait(use_tuple);
    }
  }
  co_return Status::success();
}

void WsRelay::stop() {
  impl_->stopped = true;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  // A copy, since each close() erases from sessions during the loop.
  std::vector<Session*> open(impl_->sessions.begin(), impl_->sessions.end());
  for (Session* s : open) s->close();
}

}  // namespace pelmora::mqtt_broker
