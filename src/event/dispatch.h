// Controller dispatch: controllers address elements by name, and one name
// may denote several elements, each of which is changed. A command's items
// (event/command.h) come here; the feedback commands returned go to the
// panels in one delta message.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "event/event_handler.h"
#include "event/state/feedback.h"

namespace pelmora::event {

// Sets `state_type` on every element named `element_name`. "uiState"
// "selected" on an interlock member selects it in its group instead.
// `value` is consulted only for that test; `stored_value` is written.
// Feedback for every change, and always for "overlay_page_id".
std::vector<state::Feedback> apply_panel_state_event(EventHandler& engine, std::string_view handset_id,
                                                     std::string_view element_name, std::string_view state_type,
                                                     const json::Json& value,
                                                     const std::optional<std::string>& state_key,
                                                     const json::Json& stored_value);

// Shows the overlay page named `overlay` (or clears it, for "") in every
// element named by one of `frame_names`; one feedback command per element,
// changed or not. `source` ("tcp" or "mqtt") prefixes the warnings.
std::vector<state::Feedback> apply_panel_overlay_event(EventHandler& engine, std::string_view handset_id,
                                                       std::string_view overlay,
                                                       std::span<const std::string> frame_names,
                                                       std::string_view source);

}  // namespace pelmora::event
