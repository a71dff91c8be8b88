/*
 * Sorts panel messages into those sent now and those gathered per handset. The first gather for a
 * handset also queues a Window with its closing time, and any other message for that handset
 * flushes the batch ahead of itself. flush_due and next_deadline read windows_ from the front,
 * skipping records made stale by an early flush.
 */
#include "ws/panel/batcher.h"

#include <utility>

#include "event/messages.h"
#include "ws/panel/merge.h"

namespace pelmora::ws::panel {

namespace {

// The result points into obj, so it stays valid only while obj is unchanged; a missing key, a
// non-string value or "" all give nullptr.
const std::string* non_empty_string(const json::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  const std::string& s = it->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

void add_to(event::DeltaText& text, const event::state::Feedback& c) { text.add(c); }

// Dispatches on the variant, so JSON commands and engine-made Feedback each reach the matching
// DeltaText::add overload.
void add_to(event::DeltaText& text, const BatchedCommand& c) {
  std::visit([&](const auto& command) { text.add(command); }, c);
}

// The delta message of these commands (a batch's, or a message's), or
// nothing when there are none.
template <class Command>
std::optional<Delivery> batch_delivery(const std::string& handset_id, const std::vector<Command>& commands) {
  if (commands.empty()) return std::nullopt;
  event::DeltaText text;
  for (const Command& c : commands) add_to(text, c);
  return Delivery{handset_id, std::string(event::kDeltaMessageType), std::move(text).finish(handset_id)};
}

}  // namespace

void PanelBatcher::flush(const std::string& handset_id, std::vector<Delivery>& out) {
  auto it = pending_.find(handset_id);
  if (it == pending_.end()) return;
  // The batch is moved out and its entry erased before the text is built, which leaves this
  // handset's Window record stale for drop_stale_windows.
  std::vector<BatchedCommand> batch = std::move(it->second.deltas);
  pending_.erase(it);
  if (auto d = batch_delivery(handset_id, batch)) out.push_back(std::move(*d));
}

void PanelBatcher::gather(const std::string& handset_id, std::vector<BatchedCommand> incoming, Clock::time_point now) {
  auto [it, opened] = pending_.try_emplace(handset_id);
  if (opened) {
    // Numbers start at 1, so a record matches only the current opening. E.g. window 1 of handset
    // A, flushed early and reopened as 2, leaves (A,1) and (A,2) queued, and (A,1) is later
    // dropped as stale.
    it->second.window = ++windows_opened_;
    windows_.push_back(Window{now + window_, handset_id, it->second.window});
  }
  merge_batched_deltas(it->second.deltas, std::move(incoming));
}

void PanelBatcher::on_message(event::PanelMessage message, std::vector<Delivery>& out, Clock::time_point now) {
  if (event::PanelDelta* made = message.delta()) {
    if (made->handset_id.empty()) return;
    if (!batching_) {
      if (auto d = batch_delivery(made->handset_id, made->commands)) out.push_back(std::move(*d));
      return;
    }
    std::vector<BatchedCommand> incoming;
    incoming.reserve(made->commands.size());
    for (event::state::Feedback& c : made->commands) incoming.emplace_back(std::move(c));
    gather(made->handset_id, std::move(incoming), now);
    return;
  }
  json::Json& msg = *message.document();
  if (!msg.is_object()) return;
  const std::string* handset = non_empty_string(msg, "handset_id");
  const std::string* type = non_empty_string(msg, "type");
  if (handset == nullptr || type == nullptr) return;

  // With batching on, the elements of a JSON delta's "deltas" array are moved one by one into the
  // batch; without an array the whole message is dropped.
  if (batching_ && *type == event::kDeltaMessageType) {
    auto deltas = msg.find("deltas");
    if (deltas == msg.end() || !deltas->is_array()) return;
    std::vector<BatchedCommand> incoming;
    incoming.reserve(deltas->size());
    for (json::Json& c : *deltas) incoming.emplace_back(std::move(c));
    gather(*handset, std::move(incoming), now);
    return;
  }
  std::string handset_id = *handset;
  std::string message_type = *type;
  // Flushing first keeps the order: the handset's gathered deltas land in out ahead of this
  // message.
  if (batching_) flush(handset_id, out);
  out.push_back(Delivery{std::move(handset_id), std::move(message_type), json::dump(msg)});
}

void PanelBatcher::drop_stale_windows() {
  while (!windows_.empty()) {
    auto it = pending_.find(windows_.front().handset_id);
    // Stops at the first live window. Every window lasts the same span and they open in order, so
    // this one closes soonest.
    if (it != pending_.end() && it->second.window == windows_.front().window) return;
    windows_.pop_front();
  }
}

std::optional<PanelBatcher::Clock::time_point> PanelBatcher::next_deadline() {
  drop_stale_windows();
  if (windows_.empty()) return std::nullopt;
  return windows_.front().closes;
}

void PanelBatcher::flush_due(Clock::time_point now, std::vector<Delivery>& out) {
  for (drop_stale_windows(); !windows_.empty() && windows_.front().closes <= now; drop_stale_windows()) {
    std::string handset_id = std::move(windows_.front().handset_id);
    windows_.pop_front();
    flush(handset_id, out);
  }
}

}  // namespace pelmora::ws::panel
