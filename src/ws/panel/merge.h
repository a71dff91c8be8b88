// Folding of feedback commands into a handset's pending delta batch: one
// command per (view, property, state key), latest value, first position.
#pragma once

#include <vector>

#include "common/json.h"

namespace pelmora::ws::panel {

// Merges `incoming` into `pending` in order. A command replaces the first
// pending one that agrees on "view_id", "property_name" and "state_key"
// (each either equal in both or absent from both; null counts as present);
// otherwise it is appended.
void merge_batched_deltas(std::vector<json::Json>& pending, std::vector<json::Json> incoming);

}  // namespace pelmora::ws::panel
