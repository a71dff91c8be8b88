/*
 * Runs the connection's single writer over two deques: replies, where a sender waits for room, and
 * events, which are dropped when full. Timers serve as wake-up events: senders cancel wake_ to
 * rouse the writer, the writer cancels room_ when it takes replies and ended_wait_ when it ends.
 * stop() sets stopping_ so the writer drains replies only, and resets the socket if the writer
 * still runs after the timeout.
 */
#include "connectors/tcp/write_queue.h"

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "connectors/tcp/log_target.h"
#include "logging/log.h"
#include "net/listener.h"

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;
using Timer = asio::steady_timer;

namespace {

// Lines taken for one socket write: a waiting burst costs one system call,
// and no write grows without bound.
constexpr size_t kMaxBatchLines = 64;
// The limits are checked before each line is taken, so a batch can pass 256 KiB by its last line;
// a single 300 KiB line goes out alone.
constexpr size_t kMaxBatchBytes = 256 * 1024;

struct Batch {
  std::vector<std::string> lines;
  size_t bytes = 0;

  // Moves lines from the front of `queue` while the batch has room.
  void take(std::deque<std::string>& queue) {
    while (!queue.empty() && lines.size() < kMaxBatchLines && bytes < kMaxBatchBytes) {
      bytes += queue.front().size();
      lines.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  }
};

}  // namespace

// wake_ expires at the clock's maximum, so the writer's wait ends only by a cancel.
WriteQueue::WriteQueue(asio::ip::tcp::socket& socket)
    : socket_(socket),
      wake_(socket.get_executor(), Timer::time_point::max()),
      room_(socket.get_executor()),
      ended_wait_(socket.get_executor()) {}

asio::awaitable<Status> WriteQueue::send_reply(std::string line) {
  if (replies_.size() >= kReplyQueueCapacity) {
    // The writer cancels the wait when it takes replies; the expiry stays.
    room_.expires_after(kReplySendTimeout);
    // as_tuple keeps a cancel from throwing, so a wake from room_.cancel() and a real expiry both
    // return here to re-check room and the deadline.
    while (replies_.size() >= kReplyQueueCapacity && !ended_) {
      if (Timer::clock_type::now() >= room_.expiry()) {
        co_return Error("tcp reply queue backpressured for " + std::to_string(kReplySendTimeout.count()) + "ms");
      }
      co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  if (ended_) co_return Error("tcp writer task closed");
  replies_.push_back(std::move(line));
  wake_.cancel();
  co_return Status::success();
}

bool WriteQueue::try_send_event(std::string line) {
  // Only a full queue reports false; after the writer ended the line is dropped and true returned.
  if (ended_) return true;
  if (events_.size() >= kEventQueueCapacity) return false;
  events_.push_back(std::move(line));
  wake_.cancel();
  return true;
}

asio::awaitable<void> WriteQueue::run() {
  for (;;) {
    Batch batch;
    batch.take(replies_);
    // Once stopping, queued events are left unsent.
    if (!stopping_) batch.take(events_);
    if (batch.lines.empty()) {
      if (stopping_) break;
      // The queues are checked and this wait begun without a suspension between them, so a
      // sender's cancel cannot fall in the gap.
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    room_.cancel();
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(batch.lines.size());
    for (const auto& line : batch.lines) buffers.push_back(asio::buffer(line));
    auto [ec, n] = co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!aborted_) {
        PLOG_DEBUG(kLogTarget, "tcp writer stopped after socket write failure",
                   logging::field("error", net::error_value(ec).message()));
      }
      break;
    }
  }
  PLOG_DEBUG(kLogTarget, aborted_ ? "tcp writer task cancelled" : "tcp writer task stopped");
  // ended_ is set before the cancels, so woken senders and stop() see the writer gone.
  ended_ = true;
  room_.cancel();
  ended_wait_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> WriteQueue::stop() {
  stopping_ = true;
  wake_.cancel();
  if (ended_) co_return;
  ended_wait_.expires_after(kWriterStopTimeout);
  // run() cancels this wait when it ends, which gives a nonzero ec and an early return; only a
  // real expiry with the writer still running goes on.
  auto [ec] = co_await ended_wait_.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ended_ || ec) co_return;
  PLOG_WARN(kLogTarget, "tcp writer task did not stop before shutdown timeout; aborting",
            logging::field("timeout_ms", kWriterStopTimeout.count()));
  // A reset: what is still unsent would never reach a peer that does not
  // read, and an orderly end waits behind it.
  aborted_ = true;
  boost::system::error_code ignored;
  // Linger on with zero time makes close reset the connection and fail the pending write; aborted_
  // keeps that failure out of the log.
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

}  // namespace pelmora::connectors::tcp
