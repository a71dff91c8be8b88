// ConnectionLoop: one panel WebSocket connection after the upgrade. One
// reader coroutine hands frames over one at a time; one loop is the only
// writer: heartbeat pings, status ticks, queued messages (all that are
// waiting, sealed in order into one buffer and written with one system call)
// and the replies to the panel's requests; a watcher ends the loop when the
// hub closes the client. All of it runs on the connection's strand.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "ws/secure/session.h"
#include "ws/state/ws_state.h"
#include "ws/transport/interval.h"
#include "ws/transport/wake_event.h"
#include "ws/transport/ws_stream.h"

namespace pelmora::ws::transport {

// Longest time one write may take before the connection ends.
inline constexpr std::chrono::seconds kSendTimeLimit{1};

class ConnectionLoop : public std::enable_shared_from_this<ConnectionLoop> {
 public:
  // `ws` is open, its gate framing and its socket non-blocking.
  ConnectionLoop(std::shared_ptr<const state::WsState> state, WsStream ws, std::string peer_ip,
                 hub::ClientRegistration reg);

  // Runs until the connection ends, then removes the client and closes.
  boost::asio::awaitable<void> run();

 private:
  using Clock = std::chrono::steady_clock;
  enum Branch { kHeartbeat, kStatus, kQueue, kClose, kSocket, kBranchCount };
  struct Incoming {
    enum class Kind { kText, kEnd, kError };
    Kind kind = Kind::kEnd;
    std::string text;
    boost::beast::error_code ec;
  };

  boost::asio::awaitable<void> read_frames();
  boost::asio::awaitable<void> watch_close();
  boost::asio::awaitable<bool> handle(Branch branch);
  boost::asio::awaitable<bool> handle_text(std::string text);
  boost::asio::awaitable<bool> send_queued();
  boost::asio::awaitable<bool> send_text(std::string_view message_type, std::string_view text);
  boost::asio::awaitable<bool> send_frame(uint8_t opcode, std::string_view payload);
  // Writes the gathered frames within the time limit.
  boost::asio::awaitable<bool> flush();

  void start_batch();
  // Seals (or not, before the handshake) one text into the batch.
  bool append_text(std::string_view message_type, std::string_view text);
  std::optional<std::string> decode_client_text(std::string_view text);
  void arm_tick_timer(bool held);
  void arm_deadline();
  void abandon_write();
  // Wakes the loop or the reader from a coroutine of the strand.
  void wake_loop_later();
  void wake_reader_later();
  void finish();

  const std::shared_ptr<const state::WsState> state_;
  const std::string peer_ip_;
  const hub::ClientId client_id_;
  bus::Receiver<hub::OutboundText> outbound_rx_;
  bus::SignalReceiver close_rx_;
  std::shared_ptr<bus::Doorbell> doorbell_;
  WsStream ws_;
  Strand strand_;
  std::optional<secure::SecureSession> secure_;
  IntervalSchedule heartbeat_;
  IntervalSchedule status_tick_;
  const bool encryption_required_;

  WakeEvent wake_;         // the loop's idle sleep
  WakeEvent reader_wake_;  // the reader's wait for its frame to be taken
  Timer tick_timer_;       // next heartbeat or status tick
  Clock::time_point tick_due_{};
  bool tick_armed_ = false;
  uint64_t tick_gen_ = 0;
  Timer deadline_;         // armed lazily: see arm_deadline
  bool deadline_armed_ = false;
  Clock::time_point write_started_{};

  std::optional<Incoming> inbox_;
  std::string out_;  // the frames of the write being built, reused
  bool close_fired_ = false;
  bool ended_ = false;
  bool writing_ = false;
  bool write_abandoned_ = false;
  std::minstd_rand rng_;
};

}  // namespace pelmora::ws::transport
