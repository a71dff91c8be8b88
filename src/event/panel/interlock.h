// Interlock groups: selecting one member sets it "selected" and every other
// member "default", reporting only the members that changed (all of them
// when the delta filter is bypassed).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "event/event_handler.h"
#include "event/panel_message.h"
#include "event/state/feedback.h"

namespace pelmora::event::panel {

// A gesture on a member: a selected toggle member goes back to its off
// value alone; otherwise the member is selected in its group.
std::optional<PanelMessage> apply_interlock_from_panel(EventHandler& engine, std::string_view handset_id,
                                                     std::string_view element_id, std::string_view group_id,
                                                     bool is_toggle, std::string_view off_value);

// Selects element_id in the group (the element need not be a member) and
// returns the feedback commands of the members that changed.
std::vector<state::Feedback> apply_interlock_from_flow(EventHandler& engine, std::string_view handset_id,
                                                       std::string_view element_id, std::string_view group_id);

}  // namespace pelmora::event::panel
