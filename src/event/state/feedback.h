// Feedback commands: the JSON object telling a panel to set one property of
// one element, made from a stored state (state type, value, state key), and
// the snapshot of a whole handset replayed to a newly attached panel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "event/state/model.h"

namespace pelmora::event::state {

// One feedback command: {"handset_id", "new_value", "page_id",
// "property_name", "state_key", "view_id"}; "page_id" is "" without a page.
json::Json feedback_command(std::string_view handset_id, std::string_view state_type, std::string_view element_id,
                            json::Json value, const std::optional<std::string>& state_key,
                            std::optional<std::string_view> page_id);

struct HandsetSnapshot {
  std::optional<json::Json> navigation;  // when the active page is not ""
  std::vector<json::Json> commands;      // one per stored value
};

// Reads only. `element_pages` maps element ids to their page (may be empty).
HandsetSnapshot snapshot_for_handset(const StateManager& store, std::string_view handset_id,
                                     const handset::StringMap<std::string>& element_pages);

}  // namespace pelmora::event::state
