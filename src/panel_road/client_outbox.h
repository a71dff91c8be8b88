// ClientOutbox: one panel client's outbound queue and close signal. The hub
// fills it and closes it; the client's session drains it and, when it ends,
// gives it up. A push never waits: the message is queued at once, or the
// queue is full (the hub then evicts the client), or the session gave it
// up. The session hears of a push into its empty queue, and of the close,
// through the one callback it installs. What the session has taken stays
// held until it reports the write done: until then the gateway has not
// written it. On the gateway's one executor.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <utility>

#include "panel_road/outbound_text.h"

namespace pelmora::panel_road {

class ClientOutbox {
 public:
  enum class Push { kQueued, kFull, kGivenUp };

  explicit ClientOutbox(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  ClientOutbox(const ClientOutbox&) = delete;
  ClientOutbox& operator=(const ClientOutbox&) = delete;

  Push push(const OutboundText& message) {
    if (given_up_) return Push::kGivenUp;
    if (queue_.size() >= capacity_) return Push::kFull;
    queue_.push_back(message);
    if (queue_.size() == 1 && notify_) notify_();
    return Push::kQueued;
  }

  // The next message for the write being built, or nullptr; it stays held
  // (and the pointer valid) until written() or give_up().
  const OutboundText* pop() {
    if (queue_.empty()) return nullptr;
    taken_.push_back(std::move(queue_.front()));
    queue_.pop_front();
    return &taken_.back();
  }
  // The write of everything taken so far is done.
  void written() { taken_.clear(); }

  // Whether a message not yet written changes what `change` changes.
  bool holds(const Touched& change) const {
    for (const auto* q : {&taken_, &queue_}) {
      for (const OutboundText& m : *q) {
        if (m.touched().meets(change)) return true;
      }
    }
    return false;
  }

  // The hub removed the client.
  void close() {
    if (closed_) return;
    closed_ = true;
    if (notify_) notify_();
  }
  bool closed() const { return closed_; }

  // The session is gone: what is queued goes, and later pushes fail.
  void give_up() {
    given_up_ = true;
    notify_ = nullptr;
    queue_.clear();
    taken_.clear();
  }

  // Called on the pusher's (or closer's) stack: it must only schedule work.
  void on_ready(std::function<void()> notify) { notify_ = std::move(notify); }

 private:
  const size_t capacity_;
  std::deque<OutboundText> queue_;
  std::deque<OutboundText> taken_;
  std::function<void()> notify_;
  bool closed_ = false;
  bool given_up_ = false;
};

}  // namespace pelmora::panel_road
