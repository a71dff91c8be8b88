// Panel gestures: one user gesture on one element (tap, slide, value change,
// backdrop tap) applied to the state store, answered with panel messages for
// the handset's other panels.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "event/event_handler.h"
#include "event/panel_message.h"

namespace pelmora::event {

struct GestureResult {
  // Panel messages in order: advanced-button navigation, its delta, the
  // interlock or toggle delta, the backdrop delta (each when produced).
  std::vector<PanelMessage> messages;
  // Only for a "tap" on a toggle that is not an interlock member: the
  // "uiState" it wrote.
  std::optional<std::string> new_ui_state;
};

// `value` is the gesture's first value; absent is not the same as null.
// An unknown handset or element gives an empty result.
GestureResult handle_panel_event(EventHandler& engine, std::string_view handset_id, std::string_view element_id,
                                 std::string_view gesture, std::optional<json::Json> value);

}  // namespace pelmora::event
