#include "panel_road/merge.h"

#include <algorithm>
#include <utility>

namespace pelmora::panel_road {

namespace {

bool same_slot(const event::state::Feedback& a, const event::state::Feedback& b) {
  return a.view_id == b.view_id && a.property_name == b.property_name;
}

bool same_key(const event::state::Feedback& a, const event::state::Feedback& b) {
  return same_slot(a, b) && a.state_key == b.state_key;
}

}  // namespace

void merge_batched_deltas(std::vector<event::state::Feedback>& pending,
                          std::vector<event::state::Feedback> incoming) {
  for (auto& cmd : incoming) {
    auto old = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return same_key(p, cmd); });
    if (old == pending.end()) {
      pending.push_back(std::move(cmd));
    } else if (std::none_of(old + 1, pending.end(), [&](const auto& p) { return same_slot(p, cmd); })) {
      *old = std::move(cmd);
    } else {
      // A write of the property under another key came between: taking the
      // old place would let that older write land last.
      pending.erase(old);
      pending.push_back(std::move(cmd));
    }
  }
}

}  // namespace pelmora::panel_road
