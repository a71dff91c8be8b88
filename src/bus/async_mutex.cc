#include "bus/async_mutex.h"

#include "bus/detail/wait_list.h"

namespace pelmora::bus {

namespace detail {
struct MutexState final : WaitOwner {
  // Guarded by mu.
  bool locked = false;
  WaitList waiters;
};
}  // namespace detail

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    s_ = std::move(o.s_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    // Hand the mutex straight to the oldest waiter, if any.
    if (!s_->waiters.notify_one()) s_->locked = false;
  }
  s_.reset();
}

AsyncMutex::AsyncMutex() : s_(std::make_shared<detail::MutexState>()) {}
AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(s_->mu);
  if (s_->locked) return std::nullopt;
  s_->locked = true;
  return Guard(s_);
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = s_;
  if (auto g = try_lock()) co_return std::move(*g);
  // Either claimed at once here, or handed over by the unlocking guard.
  co_await detail::wait(state, state->waiters, [&] {
    if (state->locked) return false;
    state->locked = true;
    return true;
  });
  co_return Guard(state);
}

}  // namespace pelmora::bus
