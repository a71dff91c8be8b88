/*
 * Selects within interlock groups: a panel gesture either turns a selected toggle member off or
 * selects the member in its group, and a flow selection sets each member "selected" or "default"
 * through push_state_delta_if_changed.
 */
#include "event/panel/interlock.h"

#include "event/panel/feedback.h"

namespace pelmora::event::panel {

std::optional<PanelMessage> apply_interlock_from_panel(EventHandler& engine, std::string_view handset_id,
                                                       std::string_view element_id, std::string_view group_id,
                                                       bool is_toggle, std::string_view off_value) {
  std::vector<state::Feedback> commands;
  const state::StoredValue* current = engine.state.get_state(handset_id, "uiState", element_id);
  bool selected = current && current->value.is_string() && current->value.get_ref<const std::string&>() == "selected";
  // A selected toggle member goes back to off_value without the others being touched, so
  // afterwards no member of the group is selected.
  if (is_toggle && selected)
    push_state_delta_always(engine, handset_id, "uiState", element_id, json::Json(off_value), commands);
  else
    commands = apply_interlock_from_flow(engine, handset_id, element_id, group_id);
  return delta_message_if_any(handset_id, std::move(commands));
}

std::vector<state::Feedback> apply_interlock_from_flow(EventHandler& engine, std::string_view handset_id,
                                                       std::string_view element_id, std::string_view group_id) {
  std::vector<state::Feedback> commands;
  const std::vector<std::string>* members = engine.handsets.interlock_group(handset_id, group_id);
  // An unknown group gives no commands and no writes.
  if (!members) return commands;
  for (const std::string& member : *members) {
    // When element_id is not among the members, every member becomes "default".
    const char* value = member == element_id ? "selected" : "default";
    push_state_delta_if_changed(engine, handset_id, "uiState", member, json::Json(value), commands);
  }
  return commands;
}

}  // namespace pelmora::event::panel
