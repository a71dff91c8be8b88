#include "ws/transport/connection_loop.h"

#include <algorithm>
#include <array>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "logging/log.h"
#include "logging/run_guard.h"
#include "ws/client/event.h"
#include "ws/client/request.h"
#include "ws/secure/handshake.h"
#include "ws/secure/inbound.h"
#include "ws/secure/outbound.h"
#include "ws/transport/frame.h"
#include "ws/transport/log_target.h"
#include "ws/transport/outbound.h"

namespace pelmora::ws::transport {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// One write gathers queued messages up to these bounds.
constexpr size_t kBatchMessages = 256;
constexpr size_t kBatchBytes = 64 * 1024;
// A batch buffer that grew beyond this (a huge message) is not kept.
constexpr size_t kKeptBufferBytes = 1 << 20;

bool is_end_of_stream(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof;
}

}  // namespace

ConnectionLoop::ConnectionLoop(std::shared_ptr<const state::WsState> state, WsStream ws, std::string peer_ip,
                               hub::ClientRegistration reg)
    : state_(std::move(state)),
      peer_ip_(std::move(peer_ip)),
      client_id_(reg.id),
      outbound_rx_(std::move(reg.outbound)),
      close_rx_(std::move(reg.close)),
      doorbell_(std::move(reg.doorbell)),
      ws_(std::move(ws)),
      strand_(ws_.get_executor()),
      heartbeat_(Clock::now(), IntervalSchedule::period_at_least(state_->config.heartbeat_interval_ms, 1000)),
      status_tick_(Clock::now(), IntervalSchedule::period_at_least(state_->config.status_interval_ms, 1000)),
      encryption_required_(state_->secure_enabled && state_->secure_require),
      tick_timer_(strand_),
      deadline_(strand_),
      rng_(std::random_device{}()) {}

asio::awaitable<void> ConnectionLoop::run() {
  auto self = shared_from_this();
  // A delivery to a sleeping loop wakes it on its strand: at once on the
  // delivering thread when the fan-out asks for it and the strand is idle
  // (the loop then seals and writes right there, with no other thread woken),
  // or else queued to run after the delivering handler.
  doorbell_->wake_on(strand_, [weak = weak_from_this()] {
    if (auto loop = weak.lock()) loop->wake_.notify();
  });
  // A helper task that throws ends this connection like a close signal.
  auto ends_on_throw = [self](std::exception_ptr e) {
    if (!e) return;
    logging::log_exception(kLogTarget, "ws err", e);
    self->close_fired_ = true;
    if (self->writing_) self->abandon_write();
    self->wake_loop_later();
  };
  asio::co_spawn(strand_, [self] { return self->read_frames(); }, ends_on_throw);
  asio::co_spawn(strand_, [self] { return self->watch_close(); }, ends_on_throw);

  try {
    std::uniform_int_distribution<int> first(0, kBranchCount - 1);
    for (;;) {
      // Before the handshake only pings go out; ticks and queued messages wait.
      const bool held = encryption_required_ && !secure_;
      const auto now = Clock::now();
      std::array<bool, kBranchCount> ready{};
      ready[kHeartbeat] = heartbeat_.due(now);
      ready[kStatus] = !held && status_tick_.due(now);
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
      if (pick >= 0) {
        if (!co_await handle(static_cast<Branch>(pick))) break;
        continue;
      }
      if (wake_.take_notified()) continue;
      arm_tick_timer(held);
      if (!held) {
        // Armed before the last look at the queue, so no delivery slips by.
        doorbell_->arm();
        if (outbound_rx_.size() > 0 || outbound_rx_.is_ended()) {
          doorbell_->disarm();
          continue;
        }
      }
      co_await wake_.async_wait(asio::use_awaitable);
      doorbell_->disarm();
    }
  } catch (const std::exception& e) {
    PLOG_WARN(kLogTarget, "ws err", logging::field("error", e.what()));
  }
  finish();
}

asio::awaitable<bool> ConnectionLoop::handle(Branch branch) {
  switch (branch) {
    case kHeartbeat:
      heartbeat_.take();
      co_return co_await send_frame(kOpPing, {});
    case kStatus:
      status_tick_.take();
      co_return co_await send_text(kStatusMessageType, status_message());
    case kQueue:
      co_return co_await send_queued();
    case kClose:
      co_return false;
    case kSocket: {
      Incoming in = std::move(*inbox_);
      inbox_.reset();
      wake_reader_later();
      switch (in.kind) {
        case Incoming::Kind::kError:
          PLOG_WARN(kLogTarget, "ws err", logging::field("error", in.ec.message()));
          co_return false;
        case Incoming::Kind::kEnd:
          co_return false;
        case Incoming::Kind::kText:
          co_return co_await handle_text(std::move(in.text));
      }
      co_return false;
    }
    case kBranchCount:
      break;
  }
  co_return false;
}

asio::awaitable<bool> ConnectionLoop::handle_text(std::string text) {
  if (state_->secure_enabled && !secure_) {
    std::optional<secure::Handshake> hs;
    if (state_->secure_ctx) hs = secure::try_handshake(text, *state_->secure_ctx);
    if (hs) {
      secure_.emplace(std::move(hs->session));
      // A client without the server hello cannot go on: end the connection.
      co_return co_await send_frame(kOpText, hs->server_hello);
    }
    if (encryption_required_) {
      PLOG_DEBUG(kLogTarget, "WS-SEC drop plaintext before handshake",
                 logging::field("self.client_id", hub::client_id_text(client_id_)));
      co_return true;
    }
  }
  std::optional<std::string> decoded = decode_client_text(text);
  if (!decoded) co_return true;
  std::vector<client::Reply> replies =
      co_await client::process_client_message(*state_, client_id_, peer_ip_, *decoded);
  for (const client::Reply& reply : replies) {
    if (!co_await send_text(reply.message_type, *reply.text)) co_return false;
  }
  co_return true;
}

std::optional<std::string> ConnectionLoop::decode_client_text(std::string_view text) {
  if (state_->secure_enabled && secure_) return secure::decrypt_inbound(*secure_, text, encryption_required_);
  return std::string(text);
}

asio::awaitable<bool> ConnectionLoop::send_queued() {
  start_batch();
  size_t taken = 0;
  // Sealed in queue order right before the write: sequence order is wire order.
  while (taken < kBatchMessages && out_.size() < kBatchBytes) {
    std::optional<hub::OutboundText> item = outbound_rx_.try_receive();
    if (!item) break;
    ++taken;
    if (!append_text(item->message_type(), item->text())) co_return false;
  }
  if (taken == 0) co_return !outbound_rx_.is_ended();
  co_return co_await flush();
}

asio::awaitable<bool> ConnectionLoop::send_text(std::string_view message_type, std::string_view text) {
  start_batch();
  if (!append_text(message_type, text)) co_return false;
  co_return co_await flush();
}

asio::awaitable<bool> ConnectionLoop::send_frame(uint8_t opcode, std::string_view payload) {
  start_batch();
  append_frame(out_, opcode, payload);
  co_return co_await flush();
}

void ConnectionLoop::start_batch() {
  if (out_.capacity() > kKeptBufferBytes) std::string().swap(out_);
  out_.clear();
}

bool ConnectionLoop::append_text(std::string_view message_type, std::string_view text) {
  const size_t start = out_.size();
  out_.append(kMaxFrameHeader, '\0');
  if (!secure::append_json_text_message(state_->secure_enabled, secure_ ? &*secure_ : nullptr, message_type, text,
                                        out_)) {
    out_.resize(start);
    return false;
  }
  finish_frame(out_, start, kOpText);
  return true;
}

asio::awaitable<bool> ConnectionLoop::flush() {
  if (close_fired_ || ended_) co_return false;
  auto& gate = ws_.next_layer();
  std::string_view rest = out_;
  // Usually the socket takes it all at once: no operation to wait for.
  if (gate.own_turn()) {
    beast::error_code ec;
    rest.remove_prefix(gate.write_now(asio::buffer(rest), ec));
    if (ec) co_return false;
    if (rest.empty()) co_return true;
  }
  // The rest waits for room in the socket, or for a frame of the WebSocket
  // layer to finish, within the time limit; so does the close signal.
  writing_ = true;
  write_abandoned_ = false;
  write_started_ = Clock::now();
  arm_deadline();
  auto [ec, n] = co_await gate.async_write_own(asio::buffer(rest), kUseTuple);
  writing_ = false;
  co_return !ec && !write_abandoned_;
}

void ConnectionLoop::arm_deadline() {
  // One timer per connection, not one per write: while it is pending it
  // covers every later write too, and when it fires it only looks whether
  // the write then under way started more than the limit ago.
  if (deadline_armed_) return;
  deadline_armed_ = true;
  deadline_.expires_at(write_started_ + kSendTimeLimit);
  deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->deadline_armed_ = false;
    if (ec || self->ended_ || !self->writing_) return;
    if (Clock::now() >= self->write_started_ + kSendTimeLimit) {
      // The log says why the panel goes, as it does for an eviction.
      PLOG_WARN(kLogTarget, "ws send timed out; closing slow client",
                logging::field("client_id", hub::client_id_text(self->client_id_)),
                logging::field("limit_ms", std::chrono::milliseconds(kSendTimeLimit).count()));
      self->abandon_write();
    } else {
      self->arm_deadline();
    }
  });
}

void ConnectionLoop::abandon_write() {
  // A write that did not finish leaves the stream unusable; closing the
  // socket completes it (and the pending read) with an error.
  write_abandoned_ = true;
  beast::error_code ignored;
  ws_.next_layer().next_layer().close(ignored);
  ws_.next_layer().abandon();
}

void ConnectionLoop::arm_tick_timer(bool held) {
  auto due = heartbeat_.next_due();
  if (!held) due = std::min(due, status_tick_.next_due());
  if (tick_armed_ && tick_due_ == due) return;
  tick_due_ = due;
  tick_armed_ = true;
  const uint64_t gen = ++tick_gen_;
  tick_timer_.expires_at(due);
  tick_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (gen != self->tick_gen_) return;  // re-armed meanwhile
    self->tick_armed_ = false;
    if (!ec) self->wake_.notify();
  });
}

void ConnectionLoop::wake_loop_later() {
  asio::post(strand_, [self = shared_from_this()] { self->wake_.notify(); });
}

void ConnectionLoop::wake_reader_later() {
  asio::post(strand_, [self = shared_from_this()] { self->reader_wake_.notify(); });
}

asio::awaitable<void> ConnectionLoop::read_frames() {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  while (!ended_) {
    buffer.consume(buffer.size());
    auto [ec, n] = co_await ws_.async_read(buffer, kUseTuple);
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
    wake_loop_later();
    if (ec) break;
    // One frame at a time: the next read starts once the loop took this one.
    while (inbox_ && !ended_) {
      if (reader_wake_.take_notified()) continue;
      co_await reader_wake_.async_wait(asio::use_awaitable);
    }
  }
}

asio::awaitable<void> ConnectionLoop::watch_close() {
  auto self = shared_from_this();
  // False means the hub dropped the signal without setting it: nothing to
  // watch any more, and the loop goes on.
  if (!co_await close_rx_.wait()) co_return;
  close_fired_ = true;
  if (writing_) abandon_write();
  wake_loop_later();
}

void ConnectionLoop::finish() {
  ended_ = true;
  wake_reader_later();
  tick_timer_.cancel();
  deadline_.cancel();
  if (auto handset_id = state_->hub->remove_client_and_get_handset(client_id_)) {
    if (const std::string* name = handset::find_in(state_->handsets->handset_names_by_id, *handset_id)) {
      std::ignore = state_->bus->publish_ui_event(client::disconnected_event(*name, peer_ip_));
    }
  }
  PLOG_INFO(kLogTarget, "ws disconnected", logging::field("self.client_id", hub::client_id_text(client_id_)));
  beast::error_code ignored;
  Socket& socket = ws_.next_layer().next_layer();
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace pelmora::ws::transport
