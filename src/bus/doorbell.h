// Doorbell: how a delivery wakes a receiver that sleeps on an empty queue (a
// panel connection, the panel dispatcher). The receiver arms it right before
// it sleeps and then looks at its queue once more; the first ring after that
// says the receiver must be woken, once. A ring while the receiver is busy
// costs one atomic load, so a receiver that keeps up with its queue is never
// woken per message.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>

namespace pelmora::bus {

class Doorbell {
 public:
  enum class Wake {
    // The wake-up is queued on the receiver's strand and runs after the
    // caller's handler. Safe from anywhere.
    kLater,
    // The receiver's strand runs the wake-up on the calling thread at once
    // when it is idle (otherwise as kLater): the woken writer does its
    // non-blocking work right there. Only from a handler of the runtime that
    // holds no lock.
    kNow,
  };
  using Waker = std::function<void(Wake)>;

  // Set once, before the first arm(); called from whichever thread wakes.
  void set_waker(Waker waker) { waker_ = std::move(waker); }
  // The receiver's waker: `wake_up` on its `strand`, as the Wake says.
  template <class Strand, class Fn>
  void wake_on(const Strand& strand, Fn wake_up) {
    set_waker([strand, wake_up = std::move(wake_up)](Wake how) {
      if (how == Wake::kNow)
        boost::asio::dispatch(strand, wake_up);
      else
        boost::asio::defer(strand, wake_up);
    });
  }

  // The receiver is about to sleep; look at the queue after this.
  void arm() { armed_.store(true); }
  // The receiver did not sleep after all (or woke for another reason).
  void disarm() { armed_.store(false); }

  // Called after every successful delivery: true once per arming, when the
  // receiver sleeps and the caller must wake() it.
  bool ring() {
    // A receiver that armed before the queue's lock was taken for this
    // delivery is seen here: the lock orders its arm() before this load.
    return armed_.load(std::memory_order_relaxed) && armed_.exchange(false);
  }

  void wake(Wake how) { waker_(how); }

 private:
  std::atomic<bool> armed_{false};
  Waker waker_;
};

}  // namespace pelmora::bus
