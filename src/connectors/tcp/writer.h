// The single output path of a controller connection: replies and error
// lines go through a reply queue (32 frames, a sender waits at most 1 s for
// room), forwarded ui.event lines through an event queue (128 frames, never
// waited on). One writer task owns the socket's writing side and always
// takes a waiting reply before a waiting event.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bus/queue.h"
#include "bus/signal.h"
#include "common/error.h"
#include "common/json.h"
#include "connectors/tcp/task.h"

namespace pelmora::connectors::tcp {

// One output line: compact JSON text and a line feed; never empty.
using OutboundFrame = std::string;

inline constexpr size_t kReplyQueueCapacity = 32;
inline constexpr size_t kEventQueueCapacity = 128;
inline constexpr std::chrono::milliseconds kReplySendTimeout{1000};
inline constexpr std::chrono::milliseconds kWriterStopTimeout{1000};

// The fixed protocol lines, byte for byte ("type" first).
inline constexpr std::string_view kFrameTooLargeLine = "{\"type\":\"error\",\"reason\":\"frame-too-large\"}\n";
inline constexpr std::string_view kBadUtf8Line = "{\"type\":\"error\",\"reason\":\"bad-utf8\"}\n";
inline constexpr std::string_view kBadJsonLine = "{\"type\":\"error\",\"reason\":\"bad-json\"}\n";

// The two sending ends of a connection's output queues (copies share them).
class WriterHandle {
 public:
  WriterHandle() = default;
  WriterHandle(bus::Sender<OutboundFrame> replies, bus::Sender<OutboundFrame> events)
      : replies_(std::move(replies)), events_(std::move(events)) {}

  // Waits at most 1 s for room in the reply queue. Errors: "tcp writer task
  // closed", "tcp reply queue backpressured for 1000ms".
  boost::asio::awaitable<Status> send_reply_frame(OutboundFrame frame);
  boost::asio::awaitable<Status> send_reply_frame_with_timeout(OutboundFrame frame,
                                                               std::chrono::milliseconds timeout);
  // Never waits: kFull and kClosed drop the frame.
  bus::SendStatus try_send_event_frame(OutboundFrame frame) { return events_.try_send(std::move(frame)); }

 private:
  bus::Sender<OutboundFrame> replies_;
  bus::Sender<OutboundFrame> events_;
};

// The running writer: its stop signal and join handle.
class WriterTask {
 public:
  WriterTask() = default;
  WriterTask(bus::SignalSender stop, JoinHandle join) : stop_(std::move(stop)), join_(std::move(join)) {}
  WriterTask(WriterTask&&) noexcept = default;
  WriterTask& operator=(WriterTask&&) noexcept = default;

  // Asks the writer to stop (it still writes the replies already queued),
  // waits at most `timeout`, then aborts it and waits for the end; logs how
  // the writer ended.
  boost::asio::awaitable<void> shutdown_with_timeout(std::chrono::milliseconds timeout);

 private:
  bus::SignalSender stop_;
  JoinHandle join_;
};

struct Writer {
  WriterHandle handle;
  WriterTask task;
};

// Creates both queues and starts the writer task on the socket's executor.
Writer spawn_writer(std::shared_ptr<boost::asio::ip::tcp::socket> socket);

// Compact JSON and a line feed.
OutboundFrame encode_json_line(const json::Json& value);

boost::asio::awaitable<Status> write_protocol_line(WriterHandle& writer, std::string_view line);
boost::asio::awaitable<Status> write_json_line(WriterHandle& writer, const json::Json& value);
// {"reason": reason, "type": "error"}.
boost::asio::awaitable<Status> write_error_line(WriterHandle& writer, std::string_view reason);

}  // namespace pelmora::connectors::tcp
