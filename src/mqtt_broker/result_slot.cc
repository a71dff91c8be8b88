#include "mqtt_broker/result_slot.h"

namespace pelmora::mqtt_broker {

// The waker runs under the lock, so once set_waker({}) has returned no call
// of the old waker is still under way.
void ResultSlot::finish(std::optional<Status> result) {
  std::lock_guard lock(mu_);
  if (state_ != State::kPending) return;
  state_ = result ? State::kReady : State::kAbandoned;
  result_ = std::move(result);
  if (waker_) waker_();
}

void ResultSlot::set(Status result) { finish(std::move(result)); }

void ResultSlot::abandon() { finish(std::nullopt); }

ResultSlot::State ResultSlot::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

Status ResultSlot::result() const {
  std::lock_guard lock(mu_);
  return result_.value_or(Status(Error("no result")));
}

void ResultSlot::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
  if (state_ != State::kPending && waker_) waker_();
}

}  // namespace pelmora::mqtt_broker
