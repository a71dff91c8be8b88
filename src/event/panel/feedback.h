// Store-and-report helpers of gesture handling: write a value and collect
// the element's feedback command in one step.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "event/event_handler.h"
#include "event/panel_message.h"
#include "event/state/feedback.h"

namespace pelmora::event::panel {

// None for an empty list, else its delta message.
std::optional<PanelMessage> delta_message_if_any(std::string_view handset_id, std::vector<state::Feedback> commands);

// Stores the value and appends its feedback whether or not it changed.
void push_state_delta_always(EventHandler& engine, std::string_view handset_id, std::string_view state_type,
                             std::string_view element_id, json::Json value, std::vector<state::Feedback>& out);

// Stores the value; appends its feedback when it changed or the delta
// filter is bypassed.
void push_state_delta_if_changed(EventHandler& engine, std::string_view handset_id, std::string_view state_type,
                                 std::string_view element_id, json::Json value, std::vector<state::Feedback>& out);

}  // namespace pelmora::event::panel
