// UiEventBroadcast: ui.event documents to every controller connection that
// listens at the moment they are sent. Each subscription reads every
// document sent after it was made, in send order. One that falls more than
// the capacity behind loses the oldest documents it has not read, learns how
// many in one lag report, and goes on with the oldest still held. Sending
// never waits; with no subscriber the document is lost. Everything runs on
// the gateway's one executor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "core/ui_event.h"

namespace pelmora::core {

// What a subscription reads next: a document, or (item null) the number of
// documents it lost.
struct UiEventReceived {
  UiEventPtr item;
  uint64_t lagged = 0;
};

class UiEventSubscription;

class UiEventBroadcast {
 public:
  explicit UiEventBroadcast(size_t capacity);
  UiEventBroadcast(const UiEventBroadcast&) = delete;
  UiEventBroadcast& operator=(const UiEventBroadcast&) = delete;

  // False (the document is lost) when nobody subscribes right now.
  bool send(UiEventPtr item);
  // Receives everything sent from now on; its waits complete on `executor`.
  UiEventSubscription subscribe(boost::asio::any_io_executor executor);

  size_t receiver_count() const;

 private:
  friend class UiEventSubscription;
  struct Subscriber;
  struct Shared {
    size_t capacity;
    std::vector<Subscriber*> subscribers;
  };
  std::shared_ptr<Shared> shared_;
};

class UiEventSubscription {
 public:
  UiEventSubscription(UiEventSubscription&&) noexcept;
  UiEventSubscription& operator=(UiEventSubscription&&) noexcept;
  ~UiEventSubscription();

  // The next document or lag report, if one is there.
  std::optional<UiEventReceived> try_receive();
  // The next document or lag report, waiting for one. Cancellable.
  boost::asio::awaitable<UiEventReceived> receive();

 private:
  friend class UiEventBroadcast;
  UiEventSubscription(std::shared_ptr<UiEventBroadcast::Shared> shared,
                      std::unique_ptr<UiEventBroadcast::Subscriber> me);
  void release();

  std::shared_ptr<UiEventBroadcast::Shared> shared_;
  std::unique_ptr<UiEventBroadcast::Subscriber> me_;
};

struct UiEventBroadcast::Subscriber {
  explicit Subscriber(boost::asio::any_io_executor executor) : ready(std::move(executor), 1) {}
  std::deque<UiEventPtr> held;
  uint64_t lost = 0;
  // Holds one token while something is there to read.
  boost::asio::experimental::channel<void(boost::system::error_code)> ready;
};

}  // namespace pelmora::core
