// Folding of feedback commands into a handset's pending delta batch: one
// command per (view, property, state key), latest value, first position,
// and the last write of each view's property still the last one applied.
#pragma once

#include <vector>

#include "event/state/feedback.h"

namespace pelmora::panel_road {

// Merges `incoming` into `pending` in order: a command replaces the pending
// one with the same "view_id", "property_name" and "state_key", unless a
// command for that view and property under another key follows it (then the
// old one goes and the new one is appended); otherwise it is appended.
void merge_batched_deltas(std::vector<event::state::Feedback>& pending,
                          std::vector<event::state::Feedback> incoming);

}  // namespace pelmora::panel_road
