/*
 * Implements the watch cell on one shared SignalState. set() and the sender's release both wake
 * every waiter, and wait() completes once either flag is true, reporting the value.
 */
#include "bus/signal.h"

#include "bus/detail/wait_list.h"

namespace pelmora::bus {

namespace detail {
struct SignalState final : WaitOwner {
  // Guarded by mu.
  bool value = false;
  bool sender_gone = false;
  WaitList waiters;
};
}  // namespace detail

SignalSender& SignalSender::operator=(SignalSender&& o) noexcept {
  if (this != &o) {
    // The old cell is released first, so its waiters wake and see false before this sender takes
    // o's cell.
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

SignalSender::~SignalSender() { release(); }

void SignalSender::set() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->value = true;
  s_->waiters.notify_all();
}

void SignalSender::release() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    s_->sender_gone = true;
    s_->waiters.notify_all();
  }
  s_.reset();
}

bool SignalReceiver::is_set() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return s_->value;
}

boost::asio::awaitable<bool> SignalReceiver::wait() const {
  if (!s_) co_return false;
  auto state = s_;
  co_await detail::wait(state, state->waiters, [&] { return state->value || state->sender_gone; });
  // The value is read under the lock after the wait. False means the sender left without calling
  // set().
  std::lock_guard lock(state->mu);
  co_return state->value;
}

std::pair<SignalSender, SignalReceiver> make_signal() {
  auto s = std::make_shared<detail::SignalState>();
  return {SignalSender(s), SignalReceiver(s)};
}

}  // namespace pelmora::bus
