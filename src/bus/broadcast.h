// A broadcast channel: each item is stored once, as a shared immutable
// pointer in a ring of fixed capacity, and every subscriber reads every item
// sent after it subscribed, in send order. A subscriber that falls more than
// the capacity behind gets one lag report with the number of items it lost,
// then continues with the oldest item still held. Sending never waits; with
// no subscriber the item is lost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bus/detail/wait_list.h"

namespace pelmora::bus {

template <class T>
struct BroadcastResult {
  enum class Kind { kItem, kLagged, kEmpty, kClosed };
  Kind kind = Kind::kEmpty;
  std::shared_ptr<const T> item;  // kItem
  uint64_t lagged = 0;            // kLagged: items lost

  bool is_item() const { return kind == Kind::kItem; }
};

namespace detail {

template <class T>
struct BroadcastState final : WaitOwner {
  explicit BroadcastState(size_t cap) : capacity(cap == 0 ? 1 : cap), ring(capacity) {}
  const size_t capacity;
  std::atomic<size_t> senders{0};
  // Guarded by mu.
  std::vector<std::shared_ptr<const T>> ring;
  uint64_t next_seq = 0;  // sequence number of the next item sent
  size_t subscribers = 0;
  bool closed = false;
  WaitList readers;

  uint64_t oldest() const { return next_seq > capacity ? next_seq - capacity : 0; }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // The next item, a lag report, kEmpty when caught up, or kClosed.
  BroadcastResult<T> try_receive() {
    using Kind = typename BroadcastResult<T>::Kind;
    if (!s_) return {Kind::kClosed, nullptr, 0};
    std::lock_guard lock(s_->mu);
    uint64_t oldest = s_->oldest();
    if (next_ < oldest) {
      uint64_t lost = oldest - next_;
      next_ = oldest;
      return {Kind::kLagged, nullptr, lost};
    }
    if (next_ < s_->next_seq) {
      auto item = s_->ring[next_ % s_->capacity];
      ++next_;
      return {Kind::kItem, std::move(item), 0};
    }
    if (s_->closed) return {Kind::kClosed, nullptr, 0};
    return {Kind::kEmpty, nullptr, 0};
  }

  // Waits for the next item, lag report or end. The result is taken when the
  // wait completes: to race against other events use wait() and try_receive().
  boost::asio::awaitable<BroadcastResult<T>> receive() {
    while (true) {
      auto r = try_receive();
      if (r.kind != BroadcastResult<T>::Kind::kEmpty) co_return r;
      co_await wait();
    }
  }

  // Completes when something can be read (or the channel ended); takes nothing.
  boost::asio::awaitable<void> wait() {
    if (!s_) co_return;
    auto state = s_;
    co_await detail::wait(state, state->readers, [&] { return next_ < state->next_seq || state->closed; });
  }

 private:
  template <class U>
  friend class BroadcastSender;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    ++s_->subscribers;
    next_ = s_->next_seq;
  }

  void release() {
    if (!s_) return;
    std::vector<std::shared_ptr<const T>> dropped;
    {
      std::lock_guard lock(s_->mu);
      // Nobody can read the held items any more: a new subscriber starts after them.
      if (--s_->subscribers == 0) {
        dropped.swap(s_->ring);
        s_->ring.resize(s_->capacity);
      }
    }
    s_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> s_;
  uint64_t next_ = 0;  // sequence number of the next item to read
};

template <class T>
class BroadcastSender {
 public:
  // A channel keeping at most `capacity` items (at least 1) for slow subscribers.
  explicit BroadcastSender(size_t capacity) : s_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    s_->senders.fetch_add(1);
  }
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    if (s_) s_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  BroadcastSender(BroadcastSender&& o) noexcept : s_(std::move(o.s_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() {
    if (s_ && s_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(s_->mu);
      s_->closed = true;
      s_->readers.notify_all();
    }
  }

  // False when nobody subscribes at this moment (the item is lost).
  bool send(std::shared_ptr<const T> item) {
    if (!s_) return false;
    std::shared_ptr<const T> overwritten;
    std::lock_guard lock(s_->mu);
    if (s_->subscribers == 0) return false;
    overwritten = std::exchange(s_->ring[s_->next_seq % s_->capacity], std::move(item));
    ++s_->next_seq;
    s_->readers.notify_all();
    return true;
  }

  // A subscription receiving every item sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(s_); }

  size_t receiver_count() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->subscribers;
  }
  size_t capacity() const { return s_ ? s_->capacity : 0; }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

}  // namespace pelmora::bus
