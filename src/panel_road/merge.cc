#include "panel_road/merge.h"

#include <utility>

namespace pelmora::panel_road {

namespace {

bool same_key(const event::state::Feedback& a, const event::state::Feedback& b) {
  return a.view_id == b.view_id && a.property_name == b.property_name && a.state_key == b.state_key;
}

}  // namespace

void merge_batched_deltas(std::vector<event::state::Feedback>& pending,
                          std::vector<event::state::Feedback> incoming) {
  for (auto& cmd : incoming) {
    bool replaced = false;
    for (auto& old : pending) {
      if (same_key(old, cmd)) {
        old = std::move(cmd);
        replaced = true;
        break;
      }
    }
    if (!replaced) pending.push_back(std::move(cmd));
  }
}

}  // namespace pelmora::panel_road
