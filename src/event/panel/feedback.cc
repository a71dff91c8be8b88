#include "event/panel/feedback.h"

#include "event/state/feedback.h"

namespace pelmora::event::panel {

namespace {

void append_command(const EventHandler& engine, std::string_view handset_id, std::string_view state_type,
                    std::string_view element_id, json::Json value, std::vector<state::Feedback>& out) {
  std::optional<std::string_view> page;
  if (const std::string* p = engine.handsets.element_page(handset_id, element_id)) page = *p;
  out.push_back(state::feedback_command(handset_id, state_type, element_id, std::move(value), std::nullopt, page));
}

}  // namespace

std::optional<PanelMessage> delta_message_if_any(std::string_view handset_id, std::vector<state::Feedback> commands) {
  if (commands.empty()) return std::nullopt;
  return PanelMessage(PanelDelta{std::string(handset_id), std::move(commands)});
}

void push_state_delta_always(EventHandler& engine, std::string_view handset_id, std::string_view state_type,
                             std::string_view element_id, json::Json value, std::vector<state::Feedback>& out) {
  engine.state.update_state(handset_id, state_type, element_id, value, std::nullopt);
  append_command(engine, handset_id, state_type, element_id, std::move(value), out);
}

void push_state_delta_if_changed(EventHandler& engine, std::string_view handset_id, std::string_view state_type,
                                 std::string_view element_id, json::Json value, std::vector<state::Feedback>& out) {
  if (!state::is_builtin_state_type(state_type)) {
    // A custom type can be refused by the store; its feedback (with the
    // filter bypassed) must still carry the value given here.
    bool changed = engine.state.update_state(handset_id, state_type, element_id, value, std::nullopt);
    if (changed || engine.state.bypass_delta_filter)
      append_command(engine, handset_id, state_type, element_id, std::move(value), out);
    return;
  }
  // Built-in types are never refused: hand the value to the store and copy
  // it back only when it is reported (unchanged is the common case).
  bool changed = engine.state.update_state(handset_id, state_type, element_id, std::move(value), std::nullopt);
  if (changed || engine.state.bypass_delta_filter) {
    const state::StoredValue* stored = engine.state.get_state(handset_id, state_type, element_id);
    append_command(engine, handset_id, state_type, element_id, stored ? stored->value : json::Json(), out);
  }
}

}  // namespace pelmora::event::panel
