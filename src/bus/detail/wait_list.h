// Suspension points for the bus primitives: a coroutine waits on a WaitList
// until another thread notifies it, its own cancellation fires, or an
// optional time limit passes. Whichever comes first wins, exactly once; a
// cancelled or timed-out waiter never swallows a notification (the next
// waiter gets it). Completions are posted to the waiter's own executor.
//
// Waits cooperate with `||` when the awaiting coroutine runs on a strand (or
// a single-threaded context), as every Asio operation requires.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace pelmora::bus::detail {

struct WaitNode;

// The lock of one primitive's shared state. Every WaitList of that state is
// guarded by `mu`; waiters find the state again through a weak reference.
struct WaitOwner {
  virtual ~WaitOwner() = default;
  std::mutex mu;
};

// Waiters on one condition. All members are called with the owner's `mu` held.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return nodes_.empty(); }
  // Wakes the oldest waiter still waiting; false when there was none.
  bool notify_one();
  void notify_all();

 private:
  friend struct WaitNode;
  friend struct Waiting;
  std::list<std::shared_ptr<WaitNode>> nodes_;
};

enum class WaitStatus { kNotified, kTimedOut };

// Suspends until `list` is notified, unless `ready()` (run under owner->mu,
// and allowed to claim what it checks) is true at once. With a timeout it
// gives up after that long. Cancellation throws operation_aborted.
boost::asio::awaitable<WaitStatus> wait(std::shared_ptr<WaitOwner> owner, WaitList& list,
                                        std::function<bool()> ready,
                                        std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

}  // namespace pelmora::bus::detail
