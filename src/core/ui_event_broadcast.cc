/*
 * Implements the broadcast as one subscriber-pointer list, owned jointly through shared_ by the
 * broadcaster and each subscription, so a subscription that outlives the broadcaster can still
 * unregister itself. Each subscriber keeps its own deque of documents, a lost counter and a
 * one-slot channel used as a wake-up signal.
 */
#include "core/ui_event_broadcast.h"

#include <algorithm>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

namespace pelmora::core {

// A capacity of 0 becomes 1, so each subscriber keeps at least the newest document.
UiEventBroadcast::UiEventBroadcast(size_t capacity)
    : shared_(std::make_shared<Shared>(Shared{capacity == 0 ? 1 : capacity, {}})) {}

bool UiEventBroadcast::send(UiEventPtr item) {
  if (shared_->subscribers.empty()) return false;
  for (Subscriber* s : shared_->subscribers) {
    // At capacity the oldest unread document is dropped and counted. With capacity 2 and three
    // unread sends, held keeps the last two and lost is 1.
    if (s->held.size() == shared_->capacity) {
      s->held.pop_front();
      ++s->lost;
    }
    s->held.push_back(item);
    // try_send does nothing when the channel already holds its one token, so many sends leave a
    // single pending wake-up.
    s->ready.try_send(boost::system::error_code());
  }
  return true;
}

UiEventSubscription UiEventBroadcast::subscribe(boost::asio::any_io_executor executor) {
  auto me = std::make_unique<Subscriber>(std::move(executor));
  shared_->subscribers.push_back(me.get());
  return UiEventSubscription(shared_, std::move(me));
}

size_t UiEventBroadcast::receiver_count() const { return shared_->subscribers.size(); }

UiEventSubscription::UiEventSubscription(std::shared_ptr<UiEventBroadcast::Shared> shared,
                                         std::unique_ptr<UiEventBroadcast::Subscriber> me)
    : shared_(std::move(shared)), me_(std::move(me)) {}

UiEventSubscription::UiEventSubscription(UiEventSubscription&&) noexcept = default;

UiEventSubscription& UiEventSubscription::operator=(UiEventSubscription&& o) noexcept {
  if (this != &o) {
    release();
    shared_ = std::move(o.shared_);
    me_ = std::move(o.me_);
  }
  return *this;
}

UiEventSubscription::~UiEventSubscription() { release(); }

void UiEventSubscription::release() {
  if (!me_) return;
  auto& list = shared_->subscribers;
  list.erase(std::remove(list.begin(), list.end(), me_.get()), list.end());
  me_.reset();
  shared_.reset();
}

std::optional<UiEventReceived> UiEventSubscription::try_receive() {
  if (!me_) return std::nullopt;
  // A pending loss count is reported before any held document and is reset to 0 by that report.
  if (me_->lost > 0) return UiEventReceived{nullptr, std::exchange(me_->lost, 0)};
  if (me_->held.empty()) return std::nullopt;
  UiEventPtr item = std::move(me_->held.front());
  me_->held.pop_front();
  return UiEventReceived{std::move(item), 0};
}

boost::asio::awaitable<UiEventReceived> UiEventSubscription::receive() {
  for (;;) {
    if (auto r = try_receive()) co_return std::move(*r);
    // A token can be left over from documents try_receive already took, so the loop checks again
    // after each wake-up.
    co_await me_->ready.async_receive(boost::asio::use_awaitable);
  }
}

}  // namespace pelmora::core
