// PanelSession: one panel WebSocket connection after the upgrade, in three
// coroutines on the gateway's one executor. The read loop hands each text
// frame to the request router and queues the replies; the tick loop queues
// the heartbeat pings and status messages on their schedules; the write
// loop is the connection's only writer: it takes what is queued (its own
// frames first, then the client's outbox), seals each message in that order
// into one buffer as WebSocket frames and writes them with one system call,
// each write within the send limit. A large message is sealed on the
// blocking pool instead, between two such writes, so that it holds up only
// its own connection. The session ends when the hub closes the client's
// outbox, the socket ends or fails, or a write fails.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ws/client/reply.h"
#include "ws/secure/session.h"
#include "ws/ws_state.h"
#include "ws/transport/interval.h"
#include "ws/transport/ws_stream.h"

namespace pelmora::ws::transport {

// Longest time one write may take before the connection ends.
inline constexpr std::chrono::seconds kSendTimeLimit{1};

// The periods of a connection's pings and status messages: as configured,
// never below a second.
inline std::chrono::milliseconds heartbeat_period(const config::AppConfig& config) {
  return IntervalSchedule::period_at_least(config.heartbeat_interval_ms, 1000);
}
inline std::chrono::milliseconds status_period(const config::AppConfig& config) {
  return IntervalSchedule::period_at_least(config.status_interval_ms, 1000);
}

class PanelSession : public std::enable_shared_from_this<PanelSession> {
 public:
  // `ws` is open, its gate framing and its socket non-blocking.
  PanelSession(std::shared_ptr<const WsState> state, WsStream ws, std::string peer_ip,
               core::ClientRegistration reg);

  // Starts the three loops; the session lives as long as they run.
  void start();

 private:
  using Clock = std::chrono::steady_clock;
  // A frame of the session's own: a ping, the server hello (never sealed),
  // or a message sealed under its type (a reply, a status message).
  struct Own {
    enum class Kind { kPing, kPlain, kSealed } kind;
    std::string message_type;
    std::shared_ptr<const std::string> text;
  };
  // A message to be sealed off the thread, and what keeps its text alive.
  struct Large {
    std::string message_type;
    std::string_view text;
    std::shared_ptr<const void> keep;
  };

  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> tick_loop();
  boost::asio::awaitable<void> write_loop();

  boost::asio::awaitable<void> handle_text(std::string text);
  void queue(Own frame);
  // Builds the next write into out_, up to the first large message, which
  // it sets aside in large_; false when nothing is waiting.
  bool gather();
  bool append_sealed(std::string_view message_type, std::string_view text);
  // Seals large_ on the blocking pool, then writes it.
  boost::asio::awaitable<bool> write_large();
  // Writes `frames` (out_, or a large message) within the send limit.
  boost::asio::awaitable<bool> write_out(std::string_view frames);
  void arm_deadline();
  void wake_writer();
  // Ends the connection, once: removes the client (the core tells the
  // controllers), closes the socket and wakes every loop.
  void end();

  const std::shared_ptr<const WsState> state_;
  const std::string peer_ip_;
  const core::ClientId client_id_;
  const std::shared_ptr<panel_road::ClientOutbox> outbox_;
  WsStream ws_;
  std::optional<secure::SecureSession> secure_;
  IntervalSchedule heartbeat_;
  IntervalSchedule status_tick_;

  std::deque<Own> own_;
  std::string out_;  // the frames of the write being built, reused
  std::optional<Large> large_;  // sealed and written right after out_
  Timer ticker_;        // the next heartbeat or status tick
  Timer writer_idle_;   // the write loop's sleep, cancelled to wake it
  Timer drained_;       // the read loop's wait for its replies to go out
  Timer deadline_;      // armed lazily: see arm_deadline
  bool writer_waiting_ = false;
  bool reader_waiting_ = false;
  bool writing_ = false;
  bool deadline_armed_ = false;
  bool ended_ = false;
  Clock::time_point write_started_{};
};

}  // namespace pelmora::ws::transport
