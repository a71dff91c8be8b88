// WakeEvent: the one place a coroutine on a strand sleeps until something on
// the same strand wakes it. Cheaper than a cancelled timer: no timer queue,
// no lock, and a notify from a plain handler resumes the sleeper at once.
// Every member must be called on the strand.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>

namespace pelmora::ws::transport {

class WakeEvent {
 public:
  // Suspends until notify(). Call only when take_notified() was false, and
  // never twice at once.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) { waiter_.emplace(std::move(handler)); }, token);
  }

  // A notify that came while nobody waited, consumed.
  bool take_notified() { return std::exchange(notified_, false); }

  // Resumes the sleeper inline, so call it from a plain handler (not from
  // inside another coroutine of the strand; post to the strand there).
  void notify() {
    if (!waiter_) {
      notified_ = true;
      return;
    }
    auto h = std::move(*waiter_);
    waiter_.reset();
    std::move(h)();
  }

 private:
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
  bool notified_ = false;
};

}  // namespace pelmora::ws::transport
