// StateManager: the live state of every element of every handset (per
// handset, per state type, per element id the last value written, with an
// optional state key), each handset's active page, and the baseline copied
// at creation that resets go back to. Owned by the engine, on the gateway's
// one thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "handset/string_map.h"

namespace pelmora::event::state {

struct StoredValue {
  json::Json value;
  // A key given as "" is stored as present.
  std::optional<std::string> state_key;

  // Strict: 1 and 1.0 differ, an absent key differs from "".
  friend bool operator==(const StoredValue& a, const StoredValue& b) {
    return a.state_key == b.state_key && json::strict_equal(a.value, b.value);
  }
};

// Element id -> stored value.
using ElementStates = handset::StringMap<StoredValue>;
// State type -> element states of one handset.
using HandsetStates = handset::StringMap<ElementStates>;

// Custom (not built-in) state types one handset may hold.
inline constexpr size_t kCustomStateBudget = 128;

class StateManager {
 public:
  handset::StringMap<HandsetStates> states;
  handset::StringMap<std::string> active_pages;  // "" when no page was set
  handset::StringMap<HandsetStates> initial_states;
  handset::StringMap<std::string> initial_active_pages;
  // When set, every accepted write (but "navigation") counts as a change.
  bool bypass_delta_filter = false;

  // Creates the handset's (empty) state-type map and active page if missing.
  HandsetStates& init_handset(std::string_view handset_id);

  // Stores a value; true when the write counts as a change. "navigation"
  // sets the active page. An invalid state type, or a new custom type past
  // the budget, is refused (logged, false, nothing changes).
  bool update_state(std::string_view handset_id, std::string_view state_type, std::string_view element_id,
                    json::Json value, std::optional<std::string> state_key);

  // A view valid until the next change; nullptr if unknown.
  const StoredValue* get_state(std::string_view handset_id, std::string_view state_type,
                               std::string_view element_id) const;

  // {"navigation": active page, state type: {element id: wire form}}; an
  // unknown handset gives an empty object.
  json::Json get_all_states(std::string_view handset_id) const;

  // Puts each listed handset back to its baseline (or removes it).
  void clear_for_handsets(std::span<const std::string> handset_ids);
  void clear_all();

  // Copies the live content into the baseline (done once at creation).
  void take_baseline();
};

// The fourteen state types every panel knows.
bool is_builtin_state_type(std::string_view state_type);
// 1 to 64 bytes of ASCII letters, digits and "_".
bool is_valid_state_type(std::string_view state_type);
// The value itself, or {"state_key": key, "value": value} when keyed.
json::Json stored_to_wire(const StoredValue& stored);

}  // namespace pelmora::event::state
