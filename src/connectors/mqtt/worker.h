// A connection's worker task: spawned on a strand of its own with a handle
// through which the connection waits for its end, for a limited time, and
// aborts it when that time runs out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace pelmora::connectors::mqtt {

class WorkerHandle {
 public:
  using Body = std::function<boost::asio::awaitable<void>()>;

  WorkerHandle() = default;

  // Starts `body` at once on a new strand over `executor`.
  static WorkerHandle spawn(boost::asio::any_io_executor executor, Body body);

  // The body has ended (normally or not).
  bool finished() const;

  // Waits at most `limit` for the end; a worker that ended abnormally is
  // logged, one still running after `limit` is logged, aborted and awaited.
  boost::asio::awaitable<void> shutdown(std::string_view label, std::chrono::steady_clock::duration limit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Waits at most `limit` for the worker labelled `label` ("mqtt-publish",
// "mqtt-inbound"), else aborts it.
boost::asio::awaitable<void> shutdown_task(const WorkerHandle& worker, std::string_view label,
                                           std::chrono::steady_clock::duration limit);

// The executor under a strand (itself for any other executor), so that a
// worker gets a strand of its own instead of one nested in its parent's.
boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex);

}  // namespace pelmora::connectors::mqtt
