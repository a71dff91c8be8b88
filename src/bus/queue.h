// A bounded first-in, first-out queue between coroutines on any threads:
// many Senders (copies of one), one Receiver. Items stay queued until the
// Receiver takes them; end of stream is in band (every Sender gone and the
// queue drained), so no queued item is ever dropped by closing. A dropped
// Receiver makes every later send fail with kClosed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bus/detail/wait_list.h"

namespace pelmora::bus {

enum class SendStatus {
  kSent,
  kFull,      // no room (non-waiting send only)
  kTimedOut,  // no room within the time limit
  kClosed,    // the receiver is gone
};

namespace detail {

template <class T>
struct QueueState final : WaitOwner {
  explicit QueueState(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const size_t capacity;
  std::atomic<size_t> senders{0};
  // Guarded by mu.
  std::deque<T> items;
  bool senders_gone = false;
  bool receiver_gone = false;
  WaitList readers;  // the receiver waiting for an item or the end
  WaitList writers;  // senders waiting for room

  bool has_room() const { return receiver_gone || items.size() < capacity; }
  bool readable() const { return !items.empty() || senders_gone; }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) s_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Queues `value` now or not at all; on failure the value is dropped.
  SendStatus try_send(T value) {
    if (!s_) return SendStatus::kClosed;
    std::lock_guard lock(s_->mu);
    return push_locked(value);
  }

  // Waits at most `timeout` for room. Cancellation throws and queues nothing.
  boost::asio::awaitable<SendStatus> send_for(T value, std::chrono::steady_clock::duration timeout) {
    if (!s_) co_return SendStatus::kClosed;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto state = s_;
    while (true) {
      {
        std::lock_guard lock(state->mu);
        SendStatus st = push_locked(value);
        if (st != SendStatus::kFull) co_return st;
      }
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) co_return SendStatus::kTimedOut;
      auto w = co_await detail::wait(state, state->writers, [&] { return state->has_room(); }, left);
      if (w == detail::WaitStatus::kTimedOut) co_return SendStatus::kTimedOut;
    }
  }

  // True when the receiver is gone.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->receiver_gone;
  }
  size_t capacity() const { return s_ ? s_->capacity : 0; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(size_t capacity);

  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { s_->senders.fetch_add(1); }

  SendStatus push_locked(T& value) {
    if (s_->receiver_gone) return SendStatus::kClosed;
    if (s_->items.size() >= s_->capacity) return SendStatus::kFull;
    s_->items.push_back(std::move(value));
    s_->readers.notify_one();
    return SendStatus::kSent;
  }

  void release() {
    if (!s_) return;
    if (s_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(s_->mu);
      s_->senders_gone = true;
      s_->readers.notify_all();
    }
    s_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  explicit operator bool() const { return s_ != nullptr; }

  // The next item if one is queued; none when empty or ended.
  std::optional<T> try_receive() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mu);
    return pop_locked();
  }

  // The next item, waiting for one; none at the end of the stream. The item is
  // taken when the wait completes, so do not race this against other events:
  // use wait() and try_receive() for that.
  boost::asio::awaitable<std::optional<T>> receive() {
    while (s_) {
      if (auto item = try_receive()) co_return item;
      if (is_ended()) co_return std::nullopt;
      co_await wait();
    }
    co_return std::nullopt;
  }

  // Completes when an item is queued or the stream has ended. Takes nothing,
  // so it may be cancelled (raced against timers or other signals) freely.
  boost::asio::awaitable<void> wait() {
    if (!s_) co_return;
    auto state = s_;
    co_await detail::wait(state, state->readers, [&] { return state->readable(); });
  }

  // Every sender is gone and nothing is left to read.
  bool is_ended() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->items.empty() && s_->senders_gone;
  }
  size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(size_t capacity);

  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}

  std::optional<T> pop_locked() {
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(s_->items.front()));
    s_->items.pop_front();
    s_->writers.notify_one();
    return item;
  }

  void release() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_gone = true;
      dropped.swap(s_->items);
      s_->writers.notify_all();
    }
    s_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> s_;
};

// A queue holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace pelmora::bus
