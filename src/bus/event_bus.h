// EventBus: the two in-process flows between the panel side and the
// controller side. ui.event documents from the panel WebSocket service are
// broadcast to every controller connection listening at that moment; panel
// messages from the controller connectors travel through one bounded queue
// (an Asio channel) to the single panel dispatcher. Created once at start,
// shared, and used on the gateway's one executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "bus/ui_event_broadcast.h"
#include "common/json.h"
#include "event/panel_message.h"

namespace pelmora::bus {

using PanelChannel = boost::asio::experimental::channel<void(boost::system::error_code, event::PanelMessage)>;

// The panel queue's one receiving side; dropping it closes the queue, so
// every later send is discarded at once.
class PanelReceiver {
 public:
  explicit PanelReceiver(std::shared_ptr<PanelChannel> channel) : channel_(std::move(channel)) {}
  PanelReceiver(PanelReceiver&&) noexcept = default;
  PanelReceiver& operator=(PanelReceiver&&) noexcept = default;
  ~PanelReceiver() {
    if (channel_) channel_->close();
  }

  // The next queued message, if one is there.
  std::optional<event::PanelMessage> try_receive();
  // The next message, waiting for one; none once the queue is closed.
  // Cancellable.
  boost::asio::awaitable<std::optional<event::PanelMessage>> receive();
  // The same, but waiting no later than `deadline`: none then too (is_open()
  // tells the two apart). A message that came is never lost to the deadline.
  boost::asio::awaitable<std::optional<event::PanelMessage>> receive_until(
      std::chrono::steady_clock::time_point deadline);
  bool is_open() const { return channel_->is_open(); }

 private:
  std::shared_ptr<PanelChannel> channel_;
};

class EventBus {
 public:
  static constexpr size_t kUiEventCapacity = 4096;
  static constexpr size_t kPanelCapacity = 1024;
  static constexpr std::chrono::seconds kPanelSendTimeout{5};

  // The wait for room in the panel queue is `panel_send_timeout`.
  explicit EventBus(boost::asio::any_io_executor executor,
                    std::chrono::steady_clock::duration panel_send_timeout = kPanelSendTimeout);
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Broadcast of ui.event documents: a send never waits and fails only when
  // nobody subscribes; a subscription receives everything sent afterwards.
  UiEventBroadcast ui_event_tx;
  // The panel queue; send through emit_panel_message.
  const std::shared_ptr<PanelChannel> panel_tx;

  // Publishes `doc` on ui_event_tx; false (nothing written) without subscriber.
  bool publish_ui_event(json::Json doc);

  // The panel queue's only receiver: the first call gets it, every later call none.
  std::optional<PanelReceiver> take_panel_receiver();

  // Queues a panel message, waiting at most the panel send timeout for room;
  // a message that finds no room in time, or no receiver, is dropped with a
  // warning. Never fails.
  boost::asio::awaitable<void> emit_panel_message(event::PanelMessage message);

 private:
  const std::chrono::steady_clock::duration panel_send_timeout_;
  bool panel_rx_taken_ = false;
};

}  // namespace pelmora::bus
