#include "ws/transport/panel_session.h"

#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "logging/log.h"
#include "logging/run_guard.h"
#include "ws/client/request.h"
#include "ws/secure/handshake.h"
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
// A text from this size on is sealed on the blocking pool. Below it sealing
// (about 1 GB/s here, many times slower on a device without AES
// instructions) costs less than the hop; the fan-out's messages are far
// smaller and never take it.
constexpr size_t kLargeMessageBytes = 16 * 1024;
// What one write hands the socket at once, above any batch: the socket may
// take megabytes of a large message in one copy, and that copy holds the
// thread. The rest goes as the socket drains, in Asio's own slices, each
// its own turn of the thread.
constexpr size_t kWriteNowBytes = 128 * 1024;

bool is_end_of_stream(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof;
}

const std::shared_ptr<const std::string>& status_text() {
  static const auto text = std::make_shared<const std::string>(status_message());
  return text;
}

}  // namespace

PanelSession::PanelSession(std::shared_ptr<const WsState> state, WsStream ws, std::string peer_ip,
                           core::ClientRegistration reg)
    : state_(std::move(state)),
      peer_ip_(std::move(peer_ip)),
      client_id_(reg.id),
      outbox_(std::move(reg.outbox)),
      ws_(std::move(ws)),
      heartbeat_(Clock::now(), heartbeat_period(state_->config)),
      status_tick_(Clock::now(), status_period(state_->config)),
      ticker_(ws_.get_executor()),
      writer_idle_(ws_.get_executor()),
      drained_(ws_.get_executor()),
      deadline_(ws_.get_executor()) {}

void PanelSession::start() {
  auto self = shared_from_this();
  // A push into the empty outbox, or its close, wakes the writer after the
  // pushing handler: a fan-out queues everything before any panel writes.
  outbox_->on_ready([weak = weak_from_this()] {
    if (auto s = weak.lock()) s->wake_writer();
  });
  // A loop that throws ends the connection, and nothing else.
  auto ends_on_throw = [self](std::exception_ptr e) {
    if (!e) return;
    logging::log_exception(kLogTarget, "ws err", e);
    self->end();
  };
  asio::co_spawn(ws_.get_executor(), read_loop(), ends_on_throw);
  asio::co_spawn(ws_.get_executor(), tick_loop(), ends_on_throw);
  asio::co_spawn(ws_.get_executor(), write_loop(), ends_on_throw);
}

asio::awaitable<void> PanelSession::read_loop() {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  while (!ended_) {
    buffer.consume(buffer.size());
    auto [ec, n] = co_await ws_.async_read(buffer, kUseTuple);
    if (ended_) break;
    if (ec) {
      if (!is_end_of_stream(ec)) PLOG_WARN(kLogTarget, "ws err", logging::field("error", ec.message()));
      break;
    }
    if (!ws_.got_text()) continue;  // binary frames are ignored
    co_await handle_text(beast::buffers_to_string(buffer.data()));
    // The next frame is read once these replies are out: a client that
    // asks without reading cannot pile them up.
    while (!own_.empty() && !ended_) {
      reader_waiting_ = true;
      drained_.expires_at(Clock::time_point::max());
      co_await drained_.async_wait(kUseTuple);
      reader_waiting_ = false;
    }
  }
  end();
}

asio::awaitable<void> PanelSession::handle_text(std::string text) {
  // Every connection requires the secure session: until a valid hello
  // opens it, nothing else is taken.
  if (!secure_) {
    std::optional<secure::Handshake> hs;
    if (state_->secure_ctx) hs = secure::try_handshake(text, *state_->secure_ctx);
    if (!hs) {
      PLOG_DEBUG(kLogTarget, "WS-SEC drop plaintext before handshake",
                 logging::field("self.client_id", core::client_id_text(client_id_)));
      co_return;
    }
    secure_.emplace(std::move(hs->session));
    queue({Own::Kind::kPlain, {}, std::make_shared<const std::string>(std::move(hs->server_hello))});
    // The status ticks held back until now follow the hello.
    ticker_.cancel();
    co_return;
  }
  std::optional<std::string> decoded = secure_->open(text);
  if (!decoded) co_return;
  std::vector<client::Reply> replies =
      co_await client::process_client_message(*state_, client_id_, peer_ip_, *decoded);
  for (client::Reply& reply : replies) queue({Own::Kind::kSealed, std::move(reply.message_type), std::move(reply.text)});
}

asio::awaitable<void> PanelSession::tick_loop() {
  auto self = shared_from_this();
  while (!ended_) {
    // Before the handshake only pings go out; status ticks wait, and are
    // delivered, every one of them, once the session exists.
    const bool held = !secure_;
    auto due = heartbeat_.next_due();
    if (!held) due = std::min(due, status_tick_.next_due());
    ticker_.expires_at(due);
    co_await ticker_.async_wait(kUseTuple);
    if (ended_) break;
    const auto now = Clock::now();
    for (; heartbeat_.due(now); heartbeat_.take()) queue({Own::Kind::kPing, {}, nullptr});
    if (secure_) {
      for (; status_tick_.due(now); status_tick_.take())
        queue({Own::Kind::kSealed, std::string(kStatusMessageType), status_text()});
    }
  }
}

void PanelSession::queue(Own frame) {
  own_.push_back(std::move(frame));
  wake_writer();
}

void PanelSession::wake_writer() {
  if (writer_waiting_) writer_idle_.cancel();
}

asio::awaitable<void> PanelSession::write_loop() {
  auto self = shared_from_this();
  while (!ended_) {
    // The hub removed the client (an eviction, say): what is queued stays.
    if (outbox_->closed()) break;
    if (!gather()) {
      if (ended_) break;
      writer_waiting_ = true;
      writer_idle_.expires_at(Clock::time_point::max());
      co_await writer_idle_.async_wait(kUseTuple);
      writer_waiting_ = false;
      continue;
    }
    if (!out_.empty() && !co_await write_out(out_)) break;
    // What the outbox handed out counts as held until the large message
    // taken last is written too (a tap meeting it gets its echo).
    if (large_ && !co_await write_large()) break;
    outbox_->written();
    if (own_.empty() && reader_waiting_) drained_.cancel();
  }
  end();
}

bool PanelSession::gather() {
  if (out_.capacity() > kKeptBufferBytes) std::string().swap(out_);
  out_.clear();
  // The session's own frames first, each in the order it was queued.
  while (!own_.empty() && out_.size() < kBatchBytes) {
    Own frame = std::move(own_.front());
    own_.pop_front();
    switch (frame.kind) {
      case Own::Kind::kPing:
        append_frame(out_, kOpPing, {});
        break;
      case Own::Kind::kPlain:
        append_frame(out_, kOpText, *frame.text);
        break;
      case Own::Kind::kSealed:
        if (frame.text->size() >= kLargeMessageBytes) {
          large_ = Large{std::move(frame.message_type), *frame.text, std::move(frame.text)};
          return true;
        }
        // A message that cannot be sealed counts as a failed send.
        if (!append_sealed(frame.message_type, *frame.text)) {
          end();
          return false;
        }
        break;
    }
  }
  // Queued messages wait for the secure session. Sealed in queue order
  // right before the write: sequence order is wire order.
  if (secure_) {
    for (size_t taken = 0; taken < kBatchMessages && out_.size() < kBatchBytes; ++taken) {
      const panel_road::OutboundText* item = outbox_->pop();
      if (item == nullptr) break;
      if (item->text().size() >= kLargeMessageBytes) {
        // Held by the outbox until written, but the sealing keeps its own
        // reference: a session that ends gives the outbox up meanwhile.
        auto keep = std::make_shared<const panel_road::OutboundText>(*item);
        large_ = Large{keep->message_type(), keep->text(), keep};
        return true;
      }
      if (!append_sealed(item->message_type(), item->text())) {
        end();
        return false;
      }
    }
  }
  return !out_.empty();
}

bool PanelSession::append_sealed(std::string_view message_type, std::string_view text) {
  const size_t start = out_.size();
  out_.append(kMaxFrameHeader, '\0');
  if (!secure_->seal_into(message_type, text, out_)) {
    out_.resize(start);
    return false;
  }
  finish_frame(out_, start, kOpText);
  return true;
}

asio::awaitable<bool> PanelSession::write_large() {
  Large large = std::move(*large_);
  large_.reset();
  // Numbered here, after everything written before it: sequence order
  // stays wire order. The job has a cipher context of its own, so this
  // thread may go on opening what the panel sends meanwhile; this loop, the
  // only sealer, waits for it.
  Result<secure::SealJob> job = secure_->seal_later(large.message_type);
  if (!job) {
    end();
    co_return false;
  }
  auto seal = [job = std::move(job).value(), large = std::move(large)]() mutable -> asio::awaitable<std::string> {
    std::string frame(kMaxFrameHeader, '\0');
    if (!job.seal_into(large.text, frame)) co_return std::string();
    finish_frame(frame, 0, kOpText);
    co_return frame;
  };
  std::string frame;
  if (state_->blocking) {
    frame = co_await asio::co_spawn(*state_->blocking, std::move(seal), asio::use_awaitable);
  } else {
    frame = co_await seal();
  }
  if (ended_) co_return false;
  // A message that cannot be sealed counts as a failed send.
  if (frame.empty()) {
    end();
    co_return false;
  }
  co_return co_await write_out(frame);
}

asio::awaitable<bool> PanelSession::write_out(std::string_view frames) {
  auto& gate = ws_.next_layer();
  std::string_view rest = frames;
  // Usually the socket takes it all at once: no operation to wait for.
  if (gate.own_turn()) {
    beast::error_code ec;
    rest.remove_prefix(gate.write_now(asio::buffer(rest.substr(0, kWriteNowBytes)), ec));
    if (ec) co_return false;
    if (rest.empty()) co_return true;
  }
  // The rest waits for room in the socket, or for a frame of the WebSocket
  // layer to finish, within the time limit.
  writing_ = true;
  write_started_ = Clock::now();
  arm_deadline();
  auto [ec, n] = co_await gate.async_write_own(asio::buffer(rest), kUseTuple);
  writing_ = false;
  co_return !ec && !ended_;
}

void PanelSession::arm_deadline() {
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
                logging::field("client_id", core::client_id_text(self->client_id_)),
                logging::field("limit_ms", std::chrono::milliseconds(kSendTimeLimit).count()));
      self->end();
    } else {
      self->arm_deadline();
    }
  });
}

void PanelSession::end() {
  if (ended_) return;
  ended_ = true;
  ticker_.cancel();
  writer_idle_.cancel();
  drained_.cancel();
  deadline_.cancel();
  state_->core->remove_panel(client_id_);
  outbox_->give_up();
  PLOG_INFO(kLogTarget, "ws disconnected", logging::field("self.client_id", core::client_id_text(client_id_)));
  // Closing the socket completes the pending read and any write under way
  // with an error; the write gate then fails whatever waits on it.
  beast::error_code ignored;
  Socket& socket = ws_.next_layer().next_layer();
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
  ws_.next_layer().abandon();
}

}  // namespace pelmora::ws::transport
