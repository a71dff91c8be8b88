// EventBus: the two in-process flows between the panel side and the
// controller side. ui.event documents from the panel WebSocket service are
// broadcast to every controller connection listening at that moment; panel
// messages from the controller connectors travel through one bounded queue
// to the single panel dispatcher. Created once at start and shared.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "bus/broadcast.h"
#include "bus/doorbell.h"
#include "bus/panel_message.h"
#include "bus/queue.h"
#include "bus/ui_event.h"
#include "common/json.h"

namespace pelmora::bus {

class EventBus {
 public:
  static constexpr size_t kUiEventCapacity = 4096;
  static constexpr size_t kPanelCapacity = 1024;
  static constexpr std::chrono::seconds kPanelSendTimeout{5};

  using PanelReceiver = Receiver<PanelMessage>;

  // What became of one emit_panel_message (the caller of the plain form
  // learns nothing; tests and diagnostics use emit_panel_message_outcome).
  enum class EmitOutcome { kQueued, kTimedOut, kConsumerDropped };

  EventBus();
  // The wait for room in the panel queue is `panel_send_timeout` instead of 5 s.
  explicit EventBus(std::chrono::steady_clock::duration panel_send_timeout);
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Broadcast of ui.event documents: send() never waits and fails only when
  // nobody subscribes; subscribe() receives everything sent afterwards.
  BroadcastSender<UiEvent> ui_event_tx;
  // Sending side of the panel queue; use emit_panel_message.
  Sender<PanelMessage> panel_tx;

  // Publishes `doc` on ui_event_tx; false (nothing written) without subscriber.
  bool publish_ui_event(json::Json doc);

  // The panel queue's only receiver: the first call gets it, every later call none.
  std::optional<PanelReceiver> take_panel_receiver();

  // Queues a panel message, waiting at most the panel send timeout for room;
  // a message that finds no room or no receiver is dropped with a warning.
  // Never fails; resolves after at most about the timeout. A caller that
  // knows more messages follow right behind this one says kLater: the
  // sleeping dispatcher is then woken after the caller's handler and finds
  // them all; with kNow it may deliver this one on the caller's thread
  // before the call returns.
  boost::asio::awaitable<void> emit_panel_message(PanelMessage message, Doorbell::Wake wake = Doorbell::Wake::kNow);
  boost::asio::awaitable<EmitOutcome> emit_panel_message_outcome(PanelMessage message,
                                                                 Doorbell::Wake wake = Doorbell::Wake::kNow);

  std::chrono::steady_clock::duration panel_send_timeout() const { return panel_send_timeout_; }

 private:
  const std::chrono::steady_clock::duration panel_send_timeout_;
  std::mutex panel_rx_mu_;
  std::optional<PanelReceiver> panel_rx_;
};

}  // namespace pelmora::bus
