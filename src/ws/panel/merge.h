// Folding of feedback commands into a handset's pending delta batch: one
// command per (view, property, state key), latest value, first position.
#pragma once

#include <variant>
#include <vector>

#include "common/json.h"
#include "event/state/feedback.h"

namespace pelmora::ws::panel {

// A command of a batch: as it came in a JSON delta message, or as the
// engine made it.
using BatchedCommand = std::variant<json::Json, event::state::Feedback>;

// Merges `incoming` into `pending` in order. A command replaces the first
// pending one that agrees on "view_id", "property_name" and "state_key"
// (each either equal in both or absent from both; null counts as present);
// otherwise it is appended.
void merge_batched_deltas(std::vector<BatchedCommand>& pending, std::vector<BatchedCommand> incoming);

}  // namespace pelmora::ws::panel
