/*
 * Implements the read side of StateManager and its setup. init_handset lazily creates a handset's
 * state-type map and empty active page. get_state walks handset, then state type, then element.
 * get_all_states builds the whole-handset object, passing each value through stored_to_wire.
 * take_baseline copies the live maps into the initial maps that the resets in mutate.cc copy back
 * from.
 */
#include "event/state/model.h"

namespace pelmora::event::state {

HandsetStates& StateManager::init_handset(std::string_view handset_id) {
  auto it = states.find(handset_id);
  // Emplaces only when missing, so an existing handset keeps its states and repeated calls are
  // harmless.
  if (it == states.end()) it = states.emplace(std::string(handset_id), HandsetStates{}).first;
  // Checked separately from states because a handset can have states without an active page entry.
  if (active_pages.find(handset_id) == active_pages.end()) active_pages.emplace(std::string(handset_id), std::string());
  return it->second;
}

const StoredValue* StateManager::get_state(std::string_view handset_id, std::string_view state_type,
                                           std::string_view element_id) const {
  // Each of the three levels may be missing; the first miss gives nullptr.
  const HandsetStates* types = handset::find_in(states, handset_id);
  if (!types) return nullptr;
  const ElementStates* elements = handset::find_in(*types, state_type);
  return elements ? handset::find_in(*elements, element_id) : nullptr;
}

json::Json stored_to_wire(const StoredValue& stored) {
  // Unkeyed values go out bare; value 5 with key "a" becomes {"state_key":"a","value":5}.
  if (!stored.state_key) return stored.value;
  json::Json wire = json::Json::object();
  wire["state_key"] = *stored.state_key;
  wire["value"] = stored.value;
  return wire;
}

json::Json StateManager::get_all_states(std::string_view handset_id) const {
  json::Json out = json::Json::object();
  // Emitted whenever an active page entry exists, including the "" that init_handset creates.
  if (const std::string* page = handset::find_in(active_pages, handset_id)) out["navigation"] = *page;
  if (const HandsetStates* types = handset::find_in(states, handset_id)) {
    for (const auto& [type, elements] : *types) {
      json::Json by_element = json::Json::object();
      for (const auto& [element, stored] : elements) by_element[element] = stored_to_wire(stored);
      out[type] = std::move(by_element);
    }
  }
  return out;
}

void StateManager::take_baseline() {
  // Plain copies; later writes to the live maps leave the baseline untouched.
  initial_states = states;
  initial_active_pages = active_pages;
}

}  // namespace pelmora::event::state
