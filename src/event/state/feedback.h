// Feedback commands: the JSON object telling a panel to set one property of
// one element, made from a stored state (state type, value, state key), and
// what a newly attached panel is replayed of a whole handset.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "event/state/model.h"

namespace pelmora::event::state {

// One feedback command: {"handset_id", "new_value", "page_id",
// "property_name", "state_key", "view_id"}, the members in that order.
struct Feedback {
  std::string handset_id;
  json::Json new_value;
  std::string page_id;  // "" without a page
  std::string property_name;
  std::string state_key;
  std::string view_id;

  json::Json to_json() const&;
  json::Json to_json() &&;
  // Appends the command's compact text: what json::dump(to_json()) gives.
  void write(std::string& out) const;
};

// The feedback command reporting a stored state (its type, value and key).
Feedback feedback_command(std::string_view handset_id, std::string_view state_type, std::string_view element_id,
                          json::Json value, const std::optional<std::string>& state_key,
                          std::optional<std::string_view> page_id);

struct HandsetSnapshot {
  std::optional<std::string> page;  // the active page, when not ""
  std::vector<Feedback> commands;   // one per stored value
};

// Reads only. `element_pages` maps element ids to their page (may be empty).
HandsetSnapshot snapshot_for_handset(const StateManager& store, std::string_view handset_id,
                                     const handset::StringMap<std::string>& element_pages);

}  // namespace pelmora::event::state
