// WriteQueue: the one output path of a controller connection and its one
// writer. Replies and error lines wait in the reply queue (32 lines; a
// sender waits at most 1 s for room), forwarded ui.event lines in the event
// queue (128 lines, never waited on: a slow controller loses documents
// instead of slowing anyone down). The writer always takes the waiting
// replies before the waiting events; several lines go out in one gathered
// write, each whole and in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/error.h"

namespace pelmora::connectors::tcp {

inline constexpr size_t kReplyQueueCapacity = 32;
inline constexpr size_t kEventQueueCapacity = 128;
inline constexpr std::chrono::milliseconds kReplySendTimeout{1000};
inline constexpr std::chrono::milliseconds kWriterStopTimeout{1000};

class WriteQueue {
 public:
  explicit WriteQueue(boost::asio::ip::tcp::socket& socket);

  // Queues one line (its line feed included), waiting at most
  // kReplySendTimeout for room. Errors: "tcp writer task closed", "tcp reply
  // queue backpressured for 1000ms".
  boost::asio::awaitable<Status> send_reply(std::string line);
  // Queues one line unless the event queue is full (false). Once the writer
  // has ended the line is dropped without a word.
  bool try_send_event(std::string line);

  // The writer: runs until stop() or a failed write, then ends the sending
  // side of the socket.
  boost::asio::awaitable<void> run();
  // Ends the writer: the replies already queued still go out (events no
  // longer), for at most kWriterStopTimeout; then the connection is reset.
  boost::asio::awaitable<void> stop();

 private:
  boost::asio::ip::tcp::socket& socket_;
  std::deque<std::string> replies_;
  std::deque<std::string> events_;
  // Waits that a cancel() ends early, the way an Asio timer serves as an
  // event: the writer's for a line, a reply sender's for room, stop()'s for
  // the writer's end.
  boost::asio::steady_timer wake_;
  boost::asio::steady_timer room_;
  boost::asio::steady_timer ended_wait_;
  bool stopping_ = false;
  bool aborted_ = false;
  bool ended_ = false;
};

}  // namespace pelmora::connectors::tcp
