// Toggles: a gesture flips a toggle between "pressed" and its off value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "event/event_handler.h"
#include "event/panel_message.h"

namespace pelmora::event::panel {

struct ToggleResult {
  std::optional<PanelMessage> message;  // the delta message of the flip
  std::string new_ui_state;           // the "uiState" written
};

// "pressed" becomes the off value; anything else (absent, another text,
// not a text) becomes "pressed".
ToggleResult apply_toggle_from_panel(EventHandler& engine, std::string_view handset_id, std::string_view element_id,
                                     std::string_view off_value);

}  // namespace pelmora::event::panel
