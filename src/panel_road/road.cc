/*
 * Puts a batching step in front of the hub: controller deltas go into the optional batcher, and
 * each message that is not batched first flushes the handset's batch, so the batch stays ahead of
 * it. A single timer wait at a time is kept pending for the batcher's next deadline. Each firing
 * sends every due batch and arms again. alive_ lets a wake that outlives the road return without
 * touching it.
 */
#include "panel_road/road.h"

#include <utility>

#include "event/messages.h"

namespace pelmora::panel_road {

PanelRoad::PanelRoad(const boost::asio::any_io_executor& executor,
                     std::optional<PanelBatcher::Clock::duration> batch_window, WsHub::LeaveHandler on_leave)
    : hub_(std::move(on_leave)), timer_(executor) {
  if (batch_window) batcher_.emplace(*batch_window);
}

// A delta's views are its commands' view_id values in order, duplicates kept; any other message
// touches the page only when it is a navigation. An empty type is sent as "reply".
OutboundText PanelRoad::render(const event::PanelMessage& message) {
  Touched touched;
  if (const event::PanelDelta* d = message.delta()) {
    touched.views.reserve(d->commands.size());
    for (const auto& c : d->commands) touched.views.push_back(c.view_id);
  } else {
    touched.page = message.type() == event::kNavigationMessageType;
  }
  std::string_view type = message.type();
  return OutboundText(std::string(type.empty() ? "reply" : type), event::panel_message_text(message),
                      std::move(touched));
}

void PanelRoad::send(const std::string& handset_id, event::PanelMessage message) {
  if (batcher_ && message.delta()) {
    auto now = PanelBatcher::Clock::now();
    // When gather returns true, arm starts a wait unless one is already pending.
    if (batcher_->gather(handset_id, std::move(message.delta()->commands), now)) arm();
    return;
  }
  // Flushing first puts the pending deltas on the queues ahead of this message.
  flush(handset_id);
  hub_.send_to_handset(handset_id, render(message));
}

void PanelRoad::send_gesture_result(const std::string& handset_id, const ClientId& sender,
                                    std::vector<event::PanelMessage> messages) {
  if (messages.empty()) return;
  flush(handset_id);
  std::vector<OutboundText> rendered;
  rendered.reserve(messages.size());
  // The union of what every message touches decides the echo once, so the sender gets all of the
  // result or none of it.
  Touched touched;
  for (const event::PanelMessage& m : messages) {
    rendered.push_back(render(m));
    const Touched& t = rendered.back().touched();
    touched.views.insert(touched.views.end(), t.views.begin(), t.views.end());
    touched.page = touched.page || t.page;
  }
  // An unknown sender holds nothing, so it is left out.
  const bool echo = hub_.holds(sender, touched);
  for (const OutboundText& out : rendered) {
    if (echo) {
      hub_.send_to_handset(handset_id, out);
    } else {
      hub_.send_to_handset_except(handset_id, sender, out);
    }
  }
}

void PanelRoad::flush(const std::string& handset_id) {
  if (!batcher_) return;
  if (auto batch = batcher_->take(handset_id)) {
    hub_.send_to_handset(handset_id, render(event::PanelMessage(std::move(*batch))));
  }
}

void PanelRoad::flush_due() {
  std::vector<event::PanelDelta> due;
  batcher_->take_due(PanelBatcher::Clock::now(), due);
  for (event::PanelDelta& batch : due) {
    // The id is copied out because the batch is moved in the same call.
    std::string handset_id = batch.handset_id;
    hub_.send_to_handset(handset_id, render(event::PanelMessage(std::move(batch))));
  }
}

void PanelRoad::arm() {
  // armed_ allows one pending wait; when the batcher has no deadline it stays false, so the next
  // gather can arm.
  if (armed_) return;
  std::optional<PanelBatcher::Clock::time_point> next = batcher_->next_deadline();
  if (!next) return;
  armed_ = true;
  timer_.expires_at(*next);
  timer_.async_wait([this, alive = std::weak_ptr<char>(alive_)](const boost::system::error_code& ec) {
    // A cancelled wait arrives with an error code; the expired check covers a wake already queued
    // when the road was destroyed, so `this` is not used.
    if (ec || alive.expired()) return;
    // Cleared before flush_due and arm so the rearm can set the next deadline.
    armed_ = false;
    flush_due();
    arm();
  });
}

}  // namespace pelmora::panel_road
