/*
 * Spawns the per-connection writer task and gives senders a way to queue frames for it.
 * spawn_writer makes a bounded reply queue, a bounded event queue and a stop signal, starts
 * run_writer with the receivers, and returns the senders together with a task handle holding the
 * stop sender and the join handle. run_writer writes batches, replies ahead of events, until stop,
 * a write failure or both queues ending, then shuts down the sending side. The free write
 * functions encode a line and queue it as a reply, turning the queue's status into an error
 * message.
 */
#include "connectors/tcp/writer.h"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "connectors/tcp/io_error.h"
#include "connectors/tcp/log_target.h"
#include "logging/log.h"
#include "net/listener.h"

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

using FrameReceiver = bus::Receiver<OutboundFrame>;

// Frames taken for one socket write: replies first, then events. They go
// out in one gathered write, each whole and in order, which saves a system
// call per line when a burst is waiting.
constexpr size_t kMaxBatchFrames = 64;
// Fullness is checked before each frame is added, so a batch can exceed 256 KiB by its last frame.
constexpr size_t kMaxBatchBytes = 256 * 1024;

struct Batch {
  std::vector<OutboundFrame> frames;
  size_t bytes = 0;
  bool full() const { return frames.size() >= kMaxBatchFrames || bytes >= kMaxBatchBytes; }
  void add(OutboundFrame f) {
    bytes += f.size();
    frames.push_back(std::move(f));
  }
};

// Writes the batch whole; false after a socket failure (logged). A stop
// never cuts a frame short: the stop signal is only looked at between
// writes. An abort of the task ends it as cancelled.
asio::awaitable<bool> write_frames(tcp::socket& socket, const std::vector<OutboundFrame>& frames) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(frames.size());
  size_t total = 0;
  for (const auto& f : frames) {
    buffers.emplace_back(asio::buffer(f));
    total += f.size();
  }
  auto [ec, n] = co_await asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable));
  // A short count without an error becomes eof, so callers see a single failure path.
  if (!ec && n != total) ec = asio::error::make_error_code(asio::error::eof);
  if (ec) {
    auto cs = co_await asio::this_coro::cancellation_state;
    // An error while cancellation is requested is passed on as operation_aborted instead of being
    // logged as a socket failure.
    if (cs.cancelled() != asio::cancellation_type::none) rethrow_if_cancelled(asio::error::operation_aborted);
    PLOG_DEBUG(kLogTarget, "tcp writer stopped after socket write failure",
               logging::field("error", net::error_value(ec).message()));
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> run_writer(std::shared_ptr<tcp::socket> socket, FrameReceiver replies, FrameReceiver events,
                                 bus::SignalReceiver stop) {
  bool replies_closed = false;
  bool events_closed = false;
  bool stop_requested = false;
  Batch batch;
  for (;;) {
    // Checked on every pass as well as in the wait below, so a stop set during a write takes
    // effect before the next batch.
    if (!stop_requested && stop.is_set()) stop_requested = true;
    if (stop_requested) {
      // Close both queues (senders fail from now on) but keep the replies
      // that were queued before: they are still written.
      Batch pending;
      while (auto f = replies.try_receive()) pending.add(std::move(*f));
      { FrameReceiver gone_r = std::move(replies), gone_e = std::move(events); }
      // The receivers were closed by moving them into locals destroyed at the closing brace above,
      // so queued events go unsent; this write's result is not checked, since the loop ends either
      // way.
      if (!pending.frames.empty()) co_await write_frames(*socket, pending.frames);
      break;
    }
    batch.frames.clear();
    batch.bytes = 0;
    if (!replies_closed) {
      // Replies fill the batch first and events get only the room left: 60 waiting replies leave
      // room for 4 events.
      while (!batch.full()) {
        auto f = replies.try_receive();
        if (!f) break;
        batch.add(std::move(*f));
      }
      // A queue counts as closed only when it gave nothing this pass and has ended, so frames
      // queued before its end are still written.
      if (batch.frames.empty() && replies.is_ended()) replies_closed = true;
    }
    if (!events_closed) {
      while (!batch.full()) {
        auto f = events.try_receive();
        if (!f) break;
        batch.add(std::move(*f));
      }
      if (batch.frames.empty() && events.is_ended()) events_closed = true;
    }
    if (!batch.frames.empty()) {
      if (!co_await write_frames(*socket, batch.frames)) break;
      continue;
    }
    // With both queues ended and nothing left, the writer finishes without a stop.
    if (replies_closed && events_closed) break;

    // Nothing ready: wait for the first of stop, reply, event. The waits take
    // nothing, so the losers may be cancelled; the order above decides.
    if (!replies_closed && !events_closed) {
      // Index 0 is the stop signal; a reply or event wake just loops back to take the frames.
      auto r = co_await (stop.wait() || replies.wait() || events.wait());
      if (r.index() == 0) stop_requested = true;
    } else if (!replies_closed) {
      auto r = co_await (stop.wait() || replies.wait());
      if (r.index() == 0) stop_requested = true;
    } else {
      auto r = co_await (stop.wait() || events.wait());
      if (r.index() == 0) stop_requested = true;
    }
  }
  // Runs once the loop ends, so the peer reads end of stream after the last written line.
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
}

// Only a failed task logs at warning level, with the escaped error.
void log_writer_join_result(const TaskEnd& end) {
  switch (end.kind) {
    case TaskEnd::Kind::kFinished:
      PLOG_DEBUG(kLogTarget, "tcp writer task stopped");
      break;
    case TaskEnd::Kind::kCancelled:
      PLOG_DEBUG(kLogTarget, "tcp writer task cancelled");
      break;
    case TaskEnd::Kind::kFailed:
      PLOG_WARN(kLogTarget, "tcp writer task failed", logging::field("error", end.error));
      break;
  }
}

}  // namespace

asio::awaitable<Status> WriterHandle::send_reply_frame(OutboundFrame frame) {
  co_return co_await send_reply_frame_with_timeout(std::move(frame), kReplySendTimeout);
}

asio::awaitable<Status> WriterHandle::send_reply_frame_with_timeout(OutboundFrame frame,
                                                                    std::chrono::milliseconds timeout) {
  auto st = co_await replies_.send_for(std::move(frame), timeout);
  // Any status other than sent or closed is reported as the timeout with its milliseconds, as in
  // "backpressured for 1000ms".
  switch (st) {
    case bus::SendStatus::kSent:
      co_return Status::success();
    case bus::SendStatus::kClosed:
      co_return Error("tcp writer task closed");
    default:
      co_return Error("tcp reply queue backpressured for " + std::to_string(timeout.count()) + "ms");
  }
}

asio::awaitable<void> WriterTask::shutdown_with_timeout(std::chrono::milliseconds timeout) {
  stop_.set();
  if (!join_.valid()) co_return;
  // If the task ends within the timeout, its own end is logged; otherwise abort cancels it and the
  // join after that waits with no limit.
  if (auto end = co_await join_.join_for(timeout)) {
    log_writer_join_result(*end);
    co_return;
  }
  PLOG_WARN(kLogTarget, "tcp writer task did not stop before shutdown timeout; aborting",
            logging::field("timeout_ms", timeout.count()));
  join_.abort();
  auto end = co_await join_.join();
  log_writer_join_result(end);
}

Writer spawn_writer(std::shared_ptr<tcp::socket> socket) {
  auto [reply_tx, reply_rx] = bus::make_queue<OutboundFrame>(kReplyQueueCapacity);
  auto [event_tx, event_rx] = bus::make_queue<OutboundFrame>(kEventQueueCapacity);
  auto [stop_tx, stop_rx] = bus::make_signal();
  // The executor is read before the socket is moved into the coroutine.
  auto executor = socket->get_executor();
  // The awaitable does not run until co_spawn starts it inside JoinHandle::spawn.
  auto body = run_writer(std::move(socket), std::move(reply_rx), std::move(event_rx), std::move(stop_rx));
  auto join = JoinHandle::spawn(executor, std::move(body));
  return Writer{WriterHandle(std::move(reply_tx), std::move(event_tx)), WriterTask(std::move(stop_tx), std::move(join))};
}

OutboundFrame encode_json_line(const json::Json& value) {
  OutboundFrame out;
  // The 128 reserved bytes are only a capacity hint; longer lines grow the string.
  out.reserve(128);
  out += json::dump(value);
  out.push_back('\n');
  return out;
}

asio::awaitable<Status> write_protocol_line(WriterHandle& writer, std::string_view line) {
  // The line is queued exactly as given, with no line feed added, unlike write_json_line.
  OutboundFrame frame(line);
  co_return co_await writer.send_reply_frame(std::move(frame));
}

asio::awaitable<Status> write_json_line(WriterHandle& writer, const json::Json& value) {
  OutboundFrame frame = encode_json_line(value);
  co_return co_await writer.send_reply_frame(std::move(frame));
}

asio::awaitable<Status> write_error_line(WriterHandle& writer, std::string_view reason) {
  json::Json line = {{"reason", reason}, {"type", "error"}};
  co_return co_await write_json_line(writer, line);
}

}  // namespace pelmora::connectors::tcp
