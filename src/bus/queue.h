// A bounded first-in, first-out queue between coroutines on any threads:
// many Senders (copies of one), one Receiver. Items stay queued until the
// Receiver takes them; end of stream is in band (every Sender gone and the
// queue drained), so no queued item is ever dropped by closing. A dropped
// Receiver makes every later send fail with kClosed. A queue made with a
// doorbell rings it after each item queued and at the end of the stream, so
// its receiver can sleep on other events too instead of in wait().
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
#include "bus/doorbell.h"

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
  QueueState(size_t cap, std::shared_ptr<Doorbell> bell) : capacity(cap == 0 ? 1 : cap), doorbell(std::move(bell)) {}
  const size_t capacity;
  const std::shared_ptr<Doorbell> doorbell;  // may be null
  std::atomic<size_t> senders{0};
  // Guarded by mu.
  std::deque<T> items;
  bool senders_gone = false;
  bool receiver_gone = false;
  WaitList readers;  // the receiver waiting for an item or the end
  WaitList writers;  // senders waiting for room

  bool has_room() const { return receiver_gone || items.size() < capacity; }
  bool readable() const { return !items.empty() || senders_gone; }

  // Called without mu held. A sleeping receiver wakes on the caller's thread
  // (see Doorbell::Wake): no other thread is woken for it.
  void ring(Doorbell::Wake how) {
    if (doorbell && doorbell->ring()) doorbell->wake(how);
  }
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
    SendStatus st;
    {
      std::lock_guard lock(s_->mu);
      st = push_locked(value);
    }
    if (st == SendStatus::kSent) s_->ring(Doorbell::Wake::kLater);
    return st;
  }

  // Waits at most `timeout` for room. Cancellation throws and queues nothing.
  // A receiver asleep on the queue's doorbell is woken as `wake` says: with
  // kNow it may run on this thread before this returns; a caller with more
  // items right behind this one says kLater, so the receiver finds them all.
  // (try_send always wakes it after the caller's handler.)
  boost::asio::awaitable<SendStatus> send_for(T value, std::chrono::steady_clock::duration timeout,
                                              Doorbell::Wake wake = Doorbell::Wake::kNow) {
    if (!s_) co_return SendStatus::kClosed;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto state = s_;
    while (true) {
      SendStatus st;
      {
        std::lock_guard lock(state->mu);
        st = push_locked(value);
      }
      // A coroutine holds no lock here: the receiver may run right away.
      if (st == SendStatus::kSent) state->ring(wake);
      if (st != SendStatus::kFull) co_return st;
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
  friend std::pair<Sender<U>, Receiver<U>> make_queue(size_t capacity, std::shared_ptr<Doorbell> doorbell);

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
      {
        std::lock_guard lock(s_->mu);
        s_->senders_gone = true;
        s_->readers.notify_all();
      }
      s_->ring(Doorbell::Wake::kLater);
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
  // An item or the end is there to take: what a receiver that armed its
  // doorbell looks at once more before it sleeps.
  bool readable() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->readable();
  }
  // The queue's doorbell, when it was made with one.
  const std::shared_ptr<Doorbell>& doorbell() const {
    static const std::shared_ptr<Doorbell> none;
    return s_ ? s_->doorbell : none;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(size_t capacity, std::shared_ptr<Doorbell> doorbell);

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

// A queue holding at most `capacity` items (at least 1), ringing `doorbell`
// when one is given.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(size_t capacity, std::shared_ptr<Doorbell> doorbell = nullptr) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity, std::move(doorbell));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace pelmora::bus
