#include "mqtt_broker/result_slot.h"

namespace pelmora::mqtt_broker {

void ResultSlot::finish(std::optional<Status> result) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kPending) return;
    state_ = result ? State::kReady : State::kAbandoned;
    result_ = std::move(result);
    waker = waker_;
  }
  if (waker) waker();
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
  bool done;
  {
    std::lock_guard lock(mu_);
    waker_ = waker;
    done = state_ != State::kPending;
  }
  if (done && waker) waker();
}

}  // namespace pelmora::mqtt_broker
