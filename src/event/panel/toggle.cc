/*
 * Flips a toggle's "uiState" and reports the new value as a delta message.
 */
#include "event/panel/toggle.h"

#include <vector>

#include "event/panel/feedback.h"

namespace pelmora::event::panel {

ToggleResult apply_toggle_from_panel(EventHandler& engine, std::string_view handset_id, std::string_view element_id,
                                     std::string_view off_value) {
  const state::StoredValue* current = engine.state.get_state(handset_id, "uiState", element_id);
  bool pressed = current && current->value.is_string() && current->value.get_ref<const std::string&>() == "pressed";
  ToggleResult result;
  result.new_ui_state = pressed ? std::string(off_value) : std::string("pressed");
  std::vector<state::Feedback> commands;
  // The flip is always reported, so delta_message_if_any always returns a message here.
  push_state_delta_always(engine, handset_id, "uiState", element_id, json::Json(result.new_ui_state), commands);
  result.message = delta_message_if_any(handset_id, std::move(commands));
  return result;
}

}  // namespace pelmora::event::panel
