// The connection loop of one panel WebSocket: one reader coroutine handing
// frames over one at a time, one loop that is the only writer, a close-signal
// watcher, all on the socket's strand.
#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "logging/log.h"
#include "logging/run_guard.h"
#include "ws/client/event.h"
#include "ws/client/request.h"
#include "ws/secure/handshake.h"
#include "ws/secure/inbound.h"
#include "ws/secure/outbound.h"
#include "ws/transport/interval.h"
#include "ws/transport/outbound.h"
#include "ws/transport/ws_upgrade.h"

namespace pelmora::ws::transport {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// Completion token that returns the error code inside a tuple instead of throwing, so every read,
// write and wait below checks `ec` itself.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "pelmora_server::ws::transport::loop_state";
// Bound on one ping or text write; when it passes with the same write still under way,
// abandon_write closes the socket.
constexpr std::chrono::seconds kSendTimeLimit{1};
// Time for the upgrade answer to be written.
constexpr std::chrono::seconds kUpgradeTimeLimit{30};

// What the reader hands to the loop: kText carries a frame's text, kEnd an ordinary end of stream,
// kError any other read error in `ec`.
struct Incoming {
  enum class Kind { kText, kEnd, kError };
  Kind kind = Kind::kEnd;
  std::string text;
  beast::error_code ec;
};

// A peer close frame or a plain EOF counts as a normal end, which the loop ends on without logging
// a warning.
bool is_end_of_stream(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof;
}

// Held by shared_ptr: run, the reader, the close watcher and the send timer's callback each keep a
// copy, so the loop outlives every task still touching it.
class ConnectionLoop : public std::enable_shared_from_this<ConnectionLoop> {
 public:
  // Both schedules start now, with their periods taken from the configuration through
  // period_at_least with a 1000 ms argument; encryption is required only when secure mode is both
  // enabled and required.
  ConnectionLoop(state::WsState state, WsStream ws, std::string peer_ip, hub::ClientRegistration reg)
      : state_(std::move(state)),
        peer_ip_(std::move(peer_ip)),
        client_id_(reg.id),
        outbound_rx_(std::move(reg.outbound)),
        close_rx_(std::move(reg.close)),
        ws_(std::move(ws)),
        heartbeat_(Clock::now(), IntervalSchedule::period_at_least(state_.config.heartbeat_interval_ms, 1000)),
        status_tick_(Clock::now(), IntervalSchedule::period_at_least(state_.config.status_interval_ms, 1000)),
        encryption_required_(state_.secure_enabled && state_.secure_require),
        wake_(ws_.get_executor()),
        reader_gate_(ws_.get_executor()),
        send_timer_(ws_.get_executor()),
        rng_(std::random_device{}()) {}

  asio::awaitable<void> run();

 private:
  // Every event the loop serves; kBranchCount sizes the ready array and bounds the random start,
  // so a new event must go before it.
  enum Branch { kHeartbeat, kStatus, kQueue, kClose, kSocket, kBranchCount };

  asio::awaitable<void> read_frames();
  asio::awaitable<void> watch_close();
  // Returns false when the connection must end, which makes run break out and call finish.
  asio::awaitable<bool> handle(Branch branch);
  asio::awaitable<bool> handle_text(std::string text);
  asio::awaitable<bool> send_text(std::string_view message_type, std::string_view text);
  // Writes a text frame, or a ping when `text` is null, within the time limit.
  asio::awaitable<bool> send_message(const std::string* text);
  std::optional<std::string> decode_client_text(std::string_view text);
  void abandon_write();
  // Cancelling the timer completes the loop's pending idle wait early; as_tuple turns the abort
  // into a value, so nothing throws.
  void wake() { wake_.cancel(); }
  void finish();

  state::WsState state_;
  const std::string peer_ip_;
  const hub::ClientId client_id_;
  bus::Receiver<hub::OutboundText> outbound_rx_;
  bus::SignalReceiver close_rx_;
  WsStream ws_;
  // Empty until a handshake succeeds; afterwards incoming texts are decrypted and outgoing ones
  // sealed with it.
  std::optional<secure::SecureSession> secure_;
  IntervalSchedule heartbeat_;
  IntervalSchedule status_tick_;
  const bool encryption_required_;

  asio::steady_timer wake_;         // the loop's idle wait; cancelled to wake it
  asio::steady_timer reader_gate_;  // the reader's wait for its frame to be taken
  // Bounds one write at a time; write_gen_ tells its callback whether the write it was set for is
  // still the current one.
  asio::steady_timer send_timer_;
  // A single slot: the reader fills it and then waits, and only the loop empties it.
  std::optional<Incoming> inbox_;
  // Set by the close watcher or by a helper task that threw; it makes the loop pick kClose and
  // makes send_message refuse to write.
  bool close_fired_ = false;
  // Set by finish, so the reader drops whatever its last read returned and stops.
  bool ended_ = false;
  bool writing_ = false;
  bool write_abandoned_ = false;
  // Incremented for each write, so a timer that fires after its own write finished cannot abandon
  // a later write.
  uint64_t write_gen_ = 0;
  websocket::ping_data ping_payload_;
  // Picks only the first branch to look at in each round.
  std::minstd_rand rng_;
};

asio::awaitable<void> ConnectionLoop::run() {
  // Keeps the loop alive until run returns, even when the caller drops its pointer.
  auto self = shared_from_this();
  auto ex = ws_.get_executor();
  // A helper task that throws ends this connection like a close signal.
  auto ends_on_throw = [self](std::exception_ptr e) {
    if (!e) return;
    logging::log_exception(kLogTarget, "ws err", e);
    self->close_fired_ = true;
    if (self->writing_) self->abandon_write();
    self->wake();
  };
  // The reader and the close watcher run beside the loop on the socket's executor and reach it
  // only through its fields and wake().
  asio::co_spawn(ex, [self] { return self->read_frames(); }, ends_on_throw);
  asio::co_spawn(ex, [self] { return self->watch_close(); }, ends_on_throw);

  try {
    // A random start stops one busy branch from starving the others. Example: heartbeat and queue
    // both ready; with start 3 the scan goes 3, 4, 0 and serves the heartbeat, with start 1 it
    // serves the queue first.
    std::uniform_int_distribution<int> first(0, kBranchCount - 1);
    for (;;) {
      // Before the handshake only pings go out; ticks and queued messages wait.
      const bool held = encryption_required_ && !secure_;
      const auto now = Clock::now();
      std::array<bool, kBranchCount> ready{};
      ready[kHeartbeat] = heartbeat_.due(now);
      ready[kStatus] = !held && status_tick_.due(now);
      // An ended queue is also ready, so that handle can see the end and close the connection.
      ready[kQueue] = !held && (outbound_rx_.size() > 0 || outbound_rx_.is_ended());
      ready[kClose] = close_fired_;
      ready[kSocket] = inbox_.has_value();

      int pick = -1;
      const int start = first(rng_);
      for (int i = 0; i < kBranchCount; ++i) {
        int b = (start + i) % kBranchCount;
        if (ready[b]) {
          pick = b;
          break;
        }
      }
      // Nothing is ready: sleep until the next tick, a wake() or, when not held, a queue delivery.
      if (pick < 0) {
        auto deadline = heartbeat_.next_due();
        if (!held) deadline = std::min(deadline, status_tick_.next_due());
        wake_.expires_at(deadline);
        if (held) {
          // While held, the queue is not served, so only the timer (the heartbeat or a wake()) may
          // wake the loop.
          co_await wake_.async_wait(kUseTuple);
        } else {
          // Whichever wait completes first cancels the other; the loop then re-checks every branch
          // instead of trusting which one woke it.
          co_await (wake_.async_wait(kUseTuple) || outbound_rx_.wait());
        }
        continue;
      }
      if (!co_await handle(static_cast<Branch>(pick))) break;
    }
  } catch (const std::exception& e) {
    PLOG_WARN(kLogTarget, "ws err", logging::field("error", e.what()));
  }
  // Reached after a branch returned false or a std::exception was logged.
  finish();
}

asio::awaitable<bool> ConnectionLoop::handle(Branch branch) {
  switch (branch) {
    case kHeartbeat:
      // The tick is taken before the ping goes out, whether or not the ping succeeds.
      heartbeat_.take();
      co_return co_await send_message(nullptr);
    case kStatus:
      status_tick_.take();
      co_return co_await send_text(kStatusMessageType, status_message());
    case kQueue: {
      auto item = outbound_rx_.try_receive();
      // The queue can look ready yet yield nothing; the connection goes on unless the hub ended
      // the queue.
      if (!item) co_return !outbound_rx_.is_ended();
      co_return co_await send_text(item->message_type(), item->text());
    }
    case kClose:
      co_return false;
    case kSocket: {
      // The slot is emptied before the gate is cancelled, because the reader keeps waiting for as
      // long as inbox_ still holds a value.
      Incoming in = std::move(*inbox_);
      inbox_.reset();
      reader_gate_.cancel();
      switch (in.kind) {
        case Incoming::Kind::kError:
          PLOG_WARN(kLogTarget, "ws err", logging::field("error", in.ec.message()));
          co_return false;
        // An orderly end closes without a warning log.
        case Incoming::Kind::kEnd:
          co_return false;
        case Incoming::Kind::kText:
          co_return co_await handle_text(std::move(in.text));
      }
      co_return false;
    }
    // Not a real event, listed only so the switch covers the whole enum.
    case kBranchCount:
      break;
  }
  co_return false;
}

asio::awaitable<bool> ConnectionLoop::handle_text(std::string text) {
  // Until a session exists, each text is first tried as a handshake; a match installs the session
  // and answers with the server hello as a plain frame.
  if (state_.secure_enabled && !secure_) {
    std::optional<secure::Handshake> hs;
    // Without a server identity no handshake can succeed, so the text is either dropped or passed
    // on as plaintext.
    if (state_.secure_ctx) hs = secure::try_handshake(text, *state_.secure_ctx);
    if (hs) {
      secure_.emplace(std::move(hs->session));
      // A client without the server hello cannot go on: end the connection.
      co_return co_await send_message(&hs->server_hello);
    }
    // When encryption is required, plaintext is dropped but the connection stays open, waiting for
    // a valid handshake.
    if (encryption_required_) {
      PLOG_DEBUG(kLogTarget, "WS-SEC drop plaintext before handshake",
                 logging::field("self.client_id", hub::client_id_text(client_id_)));
      co_return true;
    }
  }
  std::optional<std::string> decoded = decode_client_text(text);
  // A text that fails to decode is dropped silently and the connection goes on.
  if (!decoded) co_return true;
  std::vector<json::Json> replies = co_await client::process_client_message(state_, client_id_, peer_ip_, *decoded);
  for (const json::Json& reply : replies) {
    auto type = reply.is_object() ? reply.find("type") : reply.end();
    // Each reply goes out under its own "type" string, or "reply" otherwise: {"type":"layout"} is
    // sent as "layout", while [1,2] or {"type":5} is sent as "reply".
    std::string message_type = type != reply.end() && type->is_string() ? type->get<std::string>() : "reply";
    // The first failed send ends the connection; the replies after it are not sent.
    if (!co_await send_text(message_type, json::dump(reply))) co_return false;
  }
  co_return true;
}

std::optional<std::string> ConnectionLoop::decode_client_text(std::string_view text) {
  // After the handshake every text goes through decrypt_inbound, which is told whether plaintext
  // may still be accepted; in every other case the text passes through unchanged.
  if (state_.secure_enabled && secure_) return secure::decrypt_inbound(*secure_, text, encryption_required_);
  return std::string(text);
}

asio::awaitable<bool> ConnectionLoop::send_text(std::string_view message_type, std::string_view text) {
  // Sealed right before the write, so sequence order is wire order.
  auto frame = secure::build_json_text_message(state_.secure_enabled, secure_ ? &*secure_ : nullptr, message_type, text);
  // A frame that cannot be built ends the connection.
  if (!frame.ok()) co_return false;
  co_return co_await send_message(&frame.value());
}

asio::awaitable<bool> ConnectionLoop::send_message(const std::string* text) {
  // Once a close is signalled or finish ran, nothing more is written.
  if (close_fired_ || ended_) co_return false;
  const uint64_t gen = ++write_gen_;
  writing_ = true;
  write_abandoned_ = false;
  // Our own deadline: the stream's would also expire the pending read.
  send_timer_.expires_after(kSendTimeLimit);
  // The callback abandons only when the timer really expired while this same write is still
  // running; a cancel or a later generation leaves it alone.
  send_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (!ec && self->writing_ && self->write_gen_ == gen) self->abandon_write();
  });
  beast::error_code ec;
  if (text == nullptr) {
    std::tie(ec) = co_await ws_.async_ping(ping_payload_, kUseTuple);
  } else {
    // Marks the next write as a text frame rather than binary.
    ws_.text(true);
    std::size_t written = 0;
    std::tie(ec, written) = co_await ws_.async_write(asio::buffer(*text), kUseTuple);
  }
  // Cleared before the cancel, so a timer callback already queued finds no write to abandon.
  writing_ = false;
  send_timer_.cancel();
  // A write that was abandoned counts as failed even when the close let it finish without an
  // error.
  co_return !ec && !write_abandoned_;
}

void ConnectionLoop::abandon_write() {
  // A write that did not finish leaves the stream unusable; closing the
  // socket completes it (and the pending read) with an error.
  write_abandoned_ = true;
  beast::error_code ignored;
  // The close error is ignored: the socket is going anyway.
  ws_.next_layer().close(ignored);
}

asio::awaitable<void> ConnectionLoop::read_frames() {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  while (!ended_) {
    // Drops the previous frame's bytes so each read starts from an empty buffer.
    buffer.consume(buffer.size());
    auto [ec, n] = co_await ws_.async_read(buffer, kUseTuple);
    // finish may have closed the socket during the read; its result is then discarded.
    if (ended_) break;
    if (!ec && !ws_.got_text()) continue;  // binary frames are ignored
    Incoming in;
    if (ec) {
      in.kind = is_end_of_stream(ec) ? Incoming::Kind::kEnd : Incoming::Kind::kError;
      in.ec = ec;
    } else {
      in.kind = Incoming::Kind::kText;
      in.text = beast::buffers_to_string(buffer.data());
    }
    inbox_ = std::move(in);
    wake();
    // After any error the reader stops; the loop ends when it takes that item.
    if (ec) break;
    // One frame at a time: the next read starts once the loop took this one.
    while (inbox_ && !ended_) {
      // The gate never expires on its own; only the loop's cancel after it takes the frame, or
      // finish, lets the reader go on.
      reader_gate_.expires_at(Clock::time_point::max());
      co_await reader_gate_.async_wait(kUseTuple);
    }
  }
}

asio::awaitable<void> ConnectionLoop::watch_close() {
  auto self = shared_from_this();
  // False means the hub dropped the signal without setting it: nothing to
  // watch any more, and the loop goes on.
  if (!co_await close_rx_.wait()) co_return;
  close_fired_ = true;
  // An in-flight write is cut short instead of waiting out the send limit.
  if (writing_) abandon_write();
  wake();
}

void ConnectionLoop::finish() {
  ended_ = true;
  // Frees a reader that is parked at the gate, so it sees ended_ and stops.
  reader_gate_.cancel();
  // A disconnect event is published only when this client was bound to a handset whose name is
  // known; the publish result is ignored.
  if (auto handset_id = state_.hub->remove_client_and_get_handset(client_id_)) {
    if (const std::string* name = handset::find_in(state_.handsets->handset_names_by_id, *handset_id)) {
      std::ignore = state_.bus->publish_ui_event(client::disconnected_event(*name, peer_ip_));
    }
  }
  PLOG_INFO(kLogTarget, "ws disconnected", logging::field("self.client_id", hub::client_id_text(client_id_)));
  beast::error_code ignored;
  // Shutting down and closing the socket makes any pending read complete with an error.
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws_.next_layer().close(ignored);
}

asio::awaitable<void> handle_ws(state::WsState state, http::Upgrade up) {
  WsStream ws(std::move(up.socket));
  // Incoming messages larger than kReadMessageMax fail the read, and the connection then ends
  // through kError.
  ws.read_message_max(kReadMessageMax);
  // The 30-second limit covers only the upgrade; there is no idle timeout, and the WebSocket
  // layer's own keep-alive pings are off.
  ws.set_option(websocket::stream_base::timeout{kUpgradeTimeLimit, websocket::stream_base::none(), false});
  auto [ec] = co_await ws.async_accept(up.request, kUseTuple);
  // A failed upgrade returns before the client is registered, so the hub has nothing to remove.
  if (ec) co_return;
  // Once open, the stream has no timer of its own: idle panels stay, and
  // sends are bounded by the loop's own deadline.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});

  // The registration's outbound queue, close signal and id all pass into the loop.
  hub::ClientRegistration reg = state.hub->register_client(hub::WsHub::kDefaultQueueCapacity);
  PLOG_INFO(kLogTarget, "ws connected", logging::field("client_id", hub::client_id_text(reg.id)));
  auto loop = std::make_shared<ConnectionLoop>(std::move(state), std::move(ws), std::move(up.peer_ip), std::move(reg));
  co_await loop->run();
}

}  // namespace

void ws_upgrade(const state::WsState& state, http::Upgrade&& upgrade) {
  auto ex = upgrade.socket.get_executor();
  // The coroutine owns its copy of the state; a std::exception that escapes is logged, and any
  // other exception is swallowed.
  asio::co_spawn(ex, handle_ws(state, std::move(upgrade)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      PLOG_WARN(kLogTarget, "ws err", logging::field("error", ex.what()));
    } catch (...) {
    }
  });
}

}  // namespace pelmora::ws::transport
