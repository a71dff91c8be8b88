#include "bus/event_bus.h"

#include <string>
#include <string_view>
#include <utility>

#include "logging/log.h"

namespace pelmora::bus {

namespace {
constexpr std::string_view kLogTarget = "pelmora_server::bus";
}

EventBus::EventBus() : EventBus(kPanelSendTimeout) {}

EventBus::EventBus(std::chrono::steady_clock::duration panel_send_timeout)
    : ui_event_tx(kUiEventCapacity), panel_send_timeout_(panel_send_timeout) {
  auto [tx, rx] = make_queue<PanelMessage>(kPanelCapacity, std::make_shared<Doorbell>());
  panel_tx = std::move(tx);
  panel_rx_.emplace(std::move(rx));
}

bool EventBus::publish_ui_event(json::Json doc) {
  if (ui_event_tx.receiver_count() == 0) return false;
  return ui_event_tx.send(std::make_shared<const UiEvent>(std::move(doc)));
}

std::optional<EventBus::PanelReceiver> EventBus::take_panel_receiver() {
  std::lock_guard lock(panel_rx_mu_);
  return std::exchange(panel_rx_, std::nullopt);
}

boost::asio::awaitable<void> EventBus::emit_panel_message(PanelMessage message, Doorbell::Wake wake) {
  co_await emit_panel_message_outcome(std::move(message), wake);
}

boost::asio::awaitable<EventBus::EmitOutcome> EventBus::emit_panel_message_outcome(PanelMessage message,
                                                                                  Doorbell::Wake wake) {
  // Kept for the warnings, as the message moves into the queue.
  std::string document_type;
  std::string_view msg_type = "<unknown>";
  if (message.delta()) {
    msg_type = PanelDelta::kType;
  } else if (const std::string* type = json::text_member(*message.document(), "type")) {
    document_type = *type;
    msg_type = document_type;
  }
  SendStatus st = co_await panel_tx.send_for(std::move(message), panel_send_timeout_, wake);
  switch (st) {
    case SendStatus::kSent:
      co_return EmitOutcome::kQueued;
    case SendStatus::kClosed:
      PLOG_WARN(kLogTarget, "panel consumer dropped; panel message discarded", logging::field("msg_type", msg_type));
      co_return EmitOutcome::kConsumerDropped;
    default: {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(panel_send_timeout_).count();
      PLOG_WARN(kLogTarget, "panel send timed out; consumer stalled, message discarded",
                logging::field("msg_type", msg_type), logging::field("timeout_secs", secs));
      co_return EmitOutcome::kTimedOut;
    }
  }
}

}  // namespace pelmora::bus
