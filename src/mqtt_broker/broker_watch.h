// BrokerWatch: the waiting side's view of the broker thread's reports. It
// keeps one receive pending on the channel from its start until the last
// report, and its waits are timers beside that receive, never a
// cancellation of it: Boost 1.81's buffered channel, once its only waiting
// receive is cancelled, refuses try_send until the next receive starts,
// and a report sent in that gap would be lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "mqtt_broker/broker_thread.h"

namespace pelmora::mqtt_broker {

class BrokerWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts taking reports from `reports`, which outlives the watch. Every
  // call, the destructor included, is made on `ex`, which also runs the
  // receive's completion: a strand where the caller has several threads.
  BrokerWatch(BrokerReports& reports, boost::asio::any_io_executor ex);
  // Ends the pending receive, so it holds no work on `ex` after the watch.
  ~BrokerWatch();
  BrokerWatch(const BrokerWatch&) = delete;
  BrokerWatch& operator=(const BrokerWatch&) = delete;

  // The relay's port, once it listens.
  std::optional<uint16_t> port() const;
  // The end result, once reported.
  std::optional<Status>& result();
  // The result is in, or the channel ended without one.
  bool ended() const;

  // Takes reports until the broker's end or `until`: true once it ended,
  // false when the time is up or the wait was cancelled.
  boost::asio::awaitable<bool> take_reports(Clock::time_point until);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pelmora::mqtt_broker
