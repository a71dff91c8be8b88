// ResultSlot: a one-shot hand-over of the broker's end result from the
// broker thread to a waiting coroutine. The producer sets a value once (or
// abandons the slot); the consumer polls and is woken through a callback it
// installs, which typically cancels a timer on its strand.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.h"

namespace pelmora::mqtt_broker {

class ResultSlot {
 public:
  // What the consumer sees: not yet / ended without a result / the result.
  enum class State { kPending, kAbandoned, kReady };

  void set(Status result);
  // The producer ended without a result (no-op once set).
  void abandon();

  State state() const;
  // The result; only valid in State::kReady.
  Status result() const;

  // Called (from the producer's thread, under the slot's lock: it must only
  // post) once the slot leaves kPending, or at once when it already has.
  // Replaces any earlier callback; empty clears.
  void set_waker(std::function<void()> waker);

 private:
  void finish(std::optional<Status> result);

  mutable std::mutex mu_;
  State state_ = State::kPending;
  std::optional<Status> result_;
  std::function<void()> waker_;
};

// Producer-side guard: abandons the slot unless a result was set.
class ResultSender {
 public:
  explicit ResultSender(std::shared_ptr<ResultSlot> slot) : slot_(std::move(slot)) {}
  ResultSender(ResultSender&&) = default;
  ~ResultSender() {
    if (slot_) slot_->abandon();
  }
  void send(Status result) {
    if (slot_) slot_->set(std::move(result));
    slot_.reset();
  }

 private:
  std::shared_ptr<ResultSlot> slot_;
};

}  // namespace pelmora::mqtt_broker
