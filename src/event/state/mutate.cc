// Writes and resets of the StateManager.
#include <algorithm>
#include <array>

#include "event/state/model.h"
#include "logging/log.h"

namespace pelmora::event::state {

namespace {

constexpr std::string_view kLogTarget = "pelmora_server::event::state::mutate";

// Built-in types are exempt from kCustomStateBudget in update_state.
constexpr std::array<std::string_view, 14> kBuiltinStateTypes = {
    "list",      "text",      "value",          "hidden",          "reload",          "webUrl",         "uiState",
    "disabled",  "fontColor", "listItems",      "advancedButton",  "backgroundColor", "overlay_page_id", "removeListItems"};

// Copies the baseline entry over the live one, inserts it if live lacks the id, or erases the live
// entry when the baseline has none.
template <class Map>
void restore_from(Map& live, const Map& baseline, std::string_view id) {
  auto base = baseline.find(id);
  auto it = live.find(id);
  if (base != baseline.end()) {
    if (it != live.end())
      it->second = base->second;
    else
      live.emplace(base->first, base->second);
  } else if (it != live.end()) {
    live.erase(it);
  }
}

}  // namespace

bool is_builtin_state_type(std::string_view state_type) {
  return std::find(kBuiltinStateTypes.begin(), kBuiltinStateTypes.end(), state_type) != kBuiltinStateTypes.end();
}

bool is_valid_state_type(std::string_view state_type) {
  // An empty type and a type longer than 64 bytes are both refused.
  if (state_type.empty() || state_type.size() > 64) return false;
  for (char c : state_type) {
    // Only ASCII letters, digits and "_" pass, so any UTF-8 byte fails.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool StateManager::update_state(std::string_view handset_id, std::string_view state_type, std::string_view element_id,
                                json::Json value, std::optional<std::string> state_key) {
  // "navigation" skips type validation, the budget and bypass_delta_filter. A non-string value
  // sets the page to "": page "home" with value 3 becomes "" and returns true.
  if (state_type == "navigation") {
    init_handset(handset_id);
    // The entry is present because init_handset just ensured it.
    std::string& page = active_pages.find(handset_id)->second;
    std::string_view next = value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
    if (page == next) return false;
    page.assign(next);
    return true;
  }
  if (!is_valid_state_type(state_type)) {
    PLOG_WARN(kLogTarget, "rejecting invalid state type", logging::field("handset_id", handset_id),
              logging::field("state_type", state_type));
    return false;
  }

  HandsetStates* types = handset::find_in(states, handset_id);
  ElementStates* elements = types ? handset::find_in(*types, state_type) : nullptr;
  // The budget applies only to a new custom type on a handset that already exists; a brand-new
  // handset has no types to count.
  if (types && !elements && !is_builtin_state_type(state_type)) {
    size_t custom = 0;
    for (const auto& [type, unused] : *types)
      if (!is_builtin_state_type(type)) ++custom;
    // With 128 custom types stored, a 129th is refused, while writes to the existing ones still go
    // through.
    if (custom >= kCustomStateBudget) {
      PLOG_WARN(kLogTarget, "rejecting state type because custom state budget is exhausted",
                logging::field("handset_id", handset_id), logging::field("state_type", state_type),
                logging::field("limit", kCustomStateBudget));
      return false;
    }
  }
  if (!types)
    types = &init_handset(handset_id);
  else if (active_pages.find(handset_id) == active_pages.end())
    active_pages.emplace(std::string(handset_id), std::string());  // a handset known only from its layout
  if (!elements) elements = &types->emplace(std::string(state_type), ElementStates{}).first->second;

  auto it = elements->find(element_id);
  // A first write to an element always counts as a change.
  if (it == elements->end()) {
    elements->emplace(std::string(element_id), StoredValue{std::move(value), std::move(state_key)});
    return true;
  }
  StoredValue& stored = it->second;
  // Comparison is strict, so 5 then 5.0 is a change, and a changed key with the same value is also
  // a change. With bypass_delta_filter set, an identical rewrite still returns true.
  if (!bypass_delta_filter && stored.state_key == state_key && json::strict_equal(stored.value, value)) return false;
  stored.value = std::move(value);
  stored.state_key = std::move(state_key);
  return true;
}

void StateManager::clear_for_handsets(std::span<const std::string> handset_ids) {
  for (const std::string& id : handset_ids) {
    // Both maps are restored per id; an id absent from the baseline is removed from both.
    restore_from(states, initial_states, id);
    restore_from(active_pages, initial_active_pages, id);
  }
}

void StateManager::clear_all() {
  // Handsets created after the baseline are dropped entirely.
  states = initial_states;
  active_pages = initial_active_pages;
}

}  // namespace pelmora::event::state
