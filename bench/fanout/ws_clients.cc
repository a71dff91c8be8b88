/*
 * Coroutines for the two kinds of receiving client, each running on its client's own context.
 * run_panel opens a plain WebSocket, does the PanelSecure hello, verifies the server against the
 * gateway's device key, and sends a sealed set-handset request and a ping. Once the pong arrives,
 * it opens each later message and scans it for values. run_subscriber opens a WebSocket, over TLS
 * when target.tls is set, upgrades with subprotocol "mqtt", and subscribe sends CONNECT and
 * SUBSCRIBE, then scans the payload of every PUBLISH. Both register a shutdown closure in the
 * ClientRecord, set kReady once set up or kFailed with an error on any set-up failure, and call
 * ended when the socket closes.
 */
#include "fanout/ws_clients.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fanout/mqtt_wire.h"

namespace fanout {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

// With as_tuple, every awaited operation returns its error code rather than throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The client's socket is closed by the run through rec.shutdown.
struct Registration {
  template <class Stream>
  Registration(ClientRecord& r, Stream& ws) : rec(r) {
    // The closure keeps a reference to ws; Registration is always declared after its stream, so
    // the destructor clears the closure before the stream is destroyed.
    rec.shutdown = [&ws] {
      beast::error_code ec;
      beast::get_lowest_layer(ws).close(ec);
    };
  }
  ~Registration() { rec.shutdown = nullptr; }
  ClientRecord& rec;
};

void fail(ClientRecord& rec, std::string what, const beast::error_code& ec = {}) {
  // The error code's message is added only when there is one; callers with nothing to report pass
  // only the text.
  rec.error = ec ? what + ": " + ec.message() : what;
  rec.set_state(ClientState::kFailed);
}

// The socket ended while the run was still going on: unless the client had
// everything, the server closed it.
void ended(ClientRecord& rec, const std::atomic<bool>* closing) {
  // Once the run has set closing, an end of the socket is expected and the state is left as it is.
  if (closing && closing->load()) return;
  // A client that already has the last line stays kDone; any other client is marked kClosed, which
  // summarize counts as evicted.
  if (rec.state.load() != ClientState::kDone) rec.set_state(ClientState::kClosed);
}

asio::awaitable<beast::error_code> connect_loopback(tcp::socket& socket, uint16_t port) {
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  auto [ec] = co_await socket.async_connect(ep, kTuple);
  // TCP_NODELAY is set only after a successful connect, and failing to set it is returned as an
  // error too.
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  co_return ec;
}

std::string host_of(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

asio::awaitable<beast::error_code> open_ws(Ws& ws, uint16_t port, const std::string& path) {
  // A connect error returns before the handshake is tried.
  if (auto ec = co_await connect_loopback(ws.next_layer(), port)) co_return ec;
  auto [ec] = co_await ws.async_handshake(host_of(port), path, kTuple);
  co_return ec;
}

// The WebSocket upgrade of a subscriber, asking for subprotocol "mqtt".
template <class Stream>
asio::awaitable<beast::error_code> mqtt_upgrade(Stream& ws, uint16_t port) {
  // The decorator adds the Sec-WebSocket-Protocol header to the upgrade request, which the
  // handshake on the next line sends.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::sec_websocket_protocol, "mqtt"); }));
  auto [ec] = co_await ws.async_handshake(host_of(port), "/mqtt", kTuple);
  co_return ec;
}

// A subscriber whose WebSocket is open: CONNECT, SUBSCRIBE, then every
// PUBLISH until the socket ends.
template <class Stream>
asio::awaitable<void> subscribe(Stream& ws, const SubscriberTarget& target, const Schedule& schedule,
                                ClientRecord& rec) {
  // MQTT over WebSocket travels in binary frames.
  ws.binary(true);
  beast::error_code ec;
  size_t n = 0;
  std::string stream;
  size_t pos = 0;
  // The next packet of the stream, reading frames as needed.
  auto next_packet = [&]() -> asio::awaitable<std::optional<mqtt::Packet>> {
    for (;;) {
      if (auto p = mqtt::next(stream, pos)) co_return p;
      stream.erase(0, pos);
      pos = 0;
      beast::flat_buffer buf;
      // One frame may hold part of a packet or several packets; leftover bytes stay in stream for
      // the next call.
      std::tie(ec, n) = co_await ws.async_read(buf, kTuple);
      if (ec) co_return std::nullopt;
      stream.append(view_of(buf));
    }
  };
  std::tie(ec, n) = co_await ws.async_write(asio::buffer(mqtt::connect(target.client_id)), kTuple);
  if (ec) co_return fail(rec, "connect packet", ec);
  auto ack = co_await next_packet();
  // A CONNACK needs a return code of 0 in its second byte; ec is clear here, so the error holds
  // only "connack".
  if (!ack || ack->type != mqtt::kConnack || ack->body.size() < 2 || ack->body[1] != 0)
    co_return fail(rec, "connack", ec);
  std::tie(ec, n) = co_await ws.async_write(asio::buffer(mqtt::subscribe(target.topic)), kTuple);
  if (ec) co_return fail(rec, "subscribe", ec);
  auto suback = co_await next_packet();
  if (!suback || suback->type != mqtt::kSuback) co_return fail(rec, "suback", ec);
  rec.set_state(ClientState::kReady);

  // Bytes left after the SUBACK are still in stream and get parsed with the first frame read
  // below.
  beast::flat_buffer buf;
  for (;;) {
    std::tie(ec, n) = co_await ws.async_read(buf, kTuple);
    if (ec) break;
    const int64_t t = now_ns();
    stream.append(view_of(buf));
    buf.consume(buf.size());
    // Complete packets are taken in turn, and only PUBLISH is scanned; a partial packet at the end
    // stays for the next frame.
    while (auto p = mqtt::next(stream, pos)) {
      if (p->type == mqtt::kPublish) scan_values(schedule, mqtt::publish_payload(p->body), rec, t);
    }
    // Dropping the consumed prefix keeps stream from growing over a long run.
    stream.erase(0, pos);
    pos = 0;
  }
  // ended runs on any read error, including the close started through shutdown.
  ended(rec, target.closing);
}

}  // namespace

asio::awaitable<void> run_panel(PanelTarget target, const Schedule& schedule, ClientRecord& rec) {
  Ws ws(co_await asio::this_coro::executor);
  Registration reg(rec, ws);
  if (auto ec = co_await open_ws(ws, target.port, target.path)) co_return fail(rec, "panel connect", ec);
  // Panel traffic goes in text frames, unlike the binary MQTT subscribers.
  ws.text(true);

  PanelSecure secure;
  beast::flat_buffer buf;
  std::string plain;
  beast::error_code ec;
  size_t n = 0;
  std::tie(ec, n) = co_await ws.async_write(asio::buffer(secure.client_hello()), kTuple);
  if (ec) co_return fail(rec, "hello", ec);
  std::tie(ec, n) = co_await ws.async_read(buf, kTuple);
  if (ec) co_return fail(rec, "server hello", ec);
  // The server hello must verify against the gateway's device key; otherwise the client fails
  // before sending anything sealed.
  if (!secure.accept_server_hello(view_of(buf), target.device)) co_return fail(rec, "server hello does not verify");
  buf.consume(buf.size());

  const std::string attach =
      R"({"method":"POST","path":"/api/v1/set-handset","body":{"handset_id":")" + target.handset_id + "\"}}";
  // Both requests are sent before any reply is read; the ping serves as a marker for when the
  // attach request has been handled.
  for (const std::string& request : {attach, std::string(R"({"type":"ping"})")}) {
    std::tie(ec, n) = co_await ws.async_write(asio::buffer(secure.seal(request)), kTuple);
    if (ec) co_return fail(rec, "request", ec);
  }
  // Requests are answered in order: the pong says the panel is attached.
  for (bool attached = false; !attached;) {
    std::tie(ec, n) = co_await ws.async_read(buf, kTuple);
    if (ec) co_return fail(rec, "attach", ec);
    // During attach, any envelope that does not open ends the client; after attach, such messages
    // only count as bad.
    if (!secure.open(view_of(buf), plain)) co_return fail(rec, "envelope does not open");
    attached = plain.find(R"("type":"pong")") != std::string::npos;
    buf.consume(buf.size());
  }
  rec.set_state(ClientState::kReady);

  for (;;) {
    std::tie(ec, n) = co_await ws.async_read(buf, kTuple);
    if (ec) break;
    const int64_t t = now_ns();
    // Each frame is opened on its own and scanned whole, so one frame may carry several values.
    if (secure.open(view_of(buf), plain))
      scan_values(schedule, plain, rec, t);
    else
      ++rec.bad_messages;
    buf.consume(buf.size());
  }
  ended(rec, target.closing);
}

asio::awaitable<void> run_subscriber(SubscriberTarget target, const Schedule& schedule, ClientRecord& rec) {
  const auto executor = co_await asio::this_coro::executor;
  // The plain and TLS paths use different stream types, so each has its own branch with its own
  // Registration.
  if (!target.tls) {
    Ws ws(executor);
    Registration reg(rec, ws);
    beast::error_code ec = co_await connect_loopback(ws.next_layer(), target.port);
    if (!ec) ec = co_await mqtt_upgrade(ws, target.port);
    if (ec) co_return fail(rec, "subscriber connect", ec);
    co_await subscribe(ws, target, schedule, rec);
    co_return;
  }
  // All TLS subscribers share the one context passed in target.tls, which holds the trust
  // settings.
  TlsWs ws(executor, *target.tls);
  Registration reg(rec, ws);
  if (auto ec = co_await connect_loopback(beast::get_lowest_layer(ws), target.port))
    co_return fail(rec, "subscriber connect", ec);
  // The context checks the certificate; the session is this subscriber's.
  auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (ec) co_return fail(rec, "TLS handshake", ec);
  // A resumed session would skip the full handshake this subscriber must make, so resumption
  // counts as failure.
  if (SSL_session_reused(ws.next_layer().native_handle())) co_return fail(rec, "TLS session resumed");
  // The WebSocket upgrade runs inside the TLS stream, after the handshake has succeeded.
  if ((ec = co_await mqtt_upgrade(ws, target.port))) co_return fail(rec, "subscriber upgrade", ec);
  co_await subscribe(ws, target, schedule, rec);
}

}  // namespace fanout
