// A spawned coroutine that its owner can wait for (with or without a time
// limit) and abort: the per-connection writer and forwarder tasks. Join and
// abort must be called on the task's own strand.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace pelmora::connectors::tcp {

// How a task ended.
struct TaskEnd {
  enum class Kind { kFinished, kCancelled, kFailed };
  Kind kind = Kind::kFinished;
  std::string error;  // kFailed: what escaped the task
};

class JoinHandle {
 public:
  JoinHandle() = default;
  // Starts `body` on `executor` (the owner's strand).
  static JoinHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body);

  bool valid() const { return state_ != nullptr; }
  // Waits for the end, without a limit.
  boost::asio::awaitable<TaskEnd> join();
  // Waits at most `limit`; none when the task is still running then.
  boost::asio::awaitable<std::optional<TaskEnd>> join_for(std::chrono::steady_clock::duration limit);
  // Requests terminal cancellation; the task ends at its next suspension.
  void abort();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelmora::connectors::tcp
