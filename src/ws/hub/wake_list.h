// WakeList: the receivers a fan-out found asleep, woken together once all of
// its deliveries are queued, so that each woken writer finds everything at
// once. The first writers, up to kPerThread deliveries, are woken on the
// calling thread, each sealing and writing there without a hop to another
// thread; the rest go in chunks of that many deliveries to other threads of
// the runtime. A fan-out to many panels thus wakes one thread per chunk, not
// one per panel, and a large burst still spreads over the cores. The runtime
// may keep its other threads out of the I/O loop while one keeps up; it is
// told when chunks leave (see set_spread_call).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "bus/doorbell.h"

namespace pelmora::ws::hub {

class WakeList {
 public:
  static constexpr size_t kPerThread = 128;

  void add(std::shared_ptr<bus::Doorbell> doorbell) { sleeping_.push_back(std::move(doorbell)); }
  bool empty() const { return sleeping_.empty(); }
  size_t size() const { return sleeping_.size(); }

  // Wakes every receiver added and clears the list; each has about
  // `messages_each` new messages to write. Call it from a handler of the
  // runtime that holds no lock; `spread` (an executor of the io_context, not
  // a strand) runs the chunks beyond the first.
  void wake_all(const boost::asio::any_io_executor& spread, size_t messages_each = 1);

  // Called whenever chunks leave for other threads, to bring them in. Set
  // once at start, before the runtime runs; none by default.
  static void set_spread_call(std::function<void()> call);
  // Brings the other threads in for work about to be posted to them.
  static void call_spread();

 private:
  std::vector<std::shared_ptr<bus::Doorbell>> sleeping_;
};

}  // namespace pelmora::ws::hub
