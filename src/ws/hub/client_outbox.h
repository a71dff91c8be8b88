// ClientOutbox: one panel client's outbound queue and close signal. The hub
// fills it and closes it; the client's session drains it and, when it ends,
// gives it up. A push never waits: the message is queued at once, or the
// queue is full (the hub then evicts the client), or the session gave it
// up. The session hears of a push into its empty queue, and of the close,
// through the one callback it installs. On the gateway's one executor.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "ws/hub/outbound_text.h"

namespace pelmora::ws::hub {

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

  std::optional<OutboundText> pop() {
    if (queue_.empty()) return std::nullopt;
    OutboundText m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }
  bool empty() const { return queue_.empty(); }
  size_t size() const { return queue_.size(); }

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
  }

  // Called on the pusher's (or closer's) stack: it must only schedule work.
  void on_ready(std::function<void()> notify) { notify_ = std::move(notify); }

 private:
  const size_t capacity_;
  std::deque<OutboundText> queue_;
  std::function<void()> notify_;
  bool closed_ = false;
  bool given_up_ = false;
};

}  // namespace pelmora::ws::hub
