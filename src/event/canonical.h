// Folding controller input into the engine's vocabulary: property,
// state-type and event names to canonical camelCase, and the shape of a
// command item's data object. Pure functions of their input.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

namespace pelmora::event {

// "value_changed" -> "valueChanged", "uistate" -> "uiState"; a name without
// separators and without an alias is returned exactly as received.
std::string canonicalize_name(std::string_view name);

// A text "event" is canonicalized; "state_key" becomes "key" unless "key"
// is present (then it is dropped). Non-objects are returned unchanged.
json::Json normalize_data_shape(json::Json data);

}  // namespace pelmora::event
