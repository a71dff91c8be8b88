/*
 * Gathers each handset's feedback into one pending batch and schedules its window. pending_ holds
 * the batches with the number of the window each belongs to; windows_ holds windows in opening
 * order. take() may remove a batch early, leaving its window in the deque; drop_stale_windows
 * discards such windows lazily when their number no longer matches. Since every window is equally
 * long, only the front ever needs checking.
 */
#include "panel_road/batcher.h"

#include <utility>

#include "panel_road/merge.h"

namespace pelmora::panel_road {

bool PanelBatcher::gather(const std::string& handset_id, std::vector<event::state::Feedback> commands,
                          Clock::time_point now) {
  // A new entry, and so a new window, only when the handset has no pending batch.
  auto [it, opened] = pending_.try_emplace(handset_id);
  if (opened) {
    // Numbers come from one counter for all handsets, so a handset reopened after take() never
    // reuses the number of its old window.
    it->second.window = ++windows_opened_;
    windows_.push_back(Window{now + window_, handset_id, it->second.window});
  }
  merge_batched_deltas(it->second.commands, std::move(commands));
  return opened;
}

std::optional<event::PanelDelta> PanelBatcher::take(const std::string& handset_id) {
  auto it = pending_.find(handset_id);
  if (it == pending_.end()) return std::nullopt;
  event::PanelDelta batch{handset_id, std::move(it->second.commands)};
  pending_.erase(it);
  // An empty batch is still erased, so the next gather opens a new window.
  if (batch.commands.empty()) return std::nullopt;
  return batch;
}

void PanelBatcher::drop_stale_windows() {
  while (!windows_.empty()) {
    auto it = pending_.find(windows_.front().handset_id);
    // Stops at the first window whose batch is still pending under the same number.
    if (it != pending_.end() && it->second.window == windows_.front().window) return;
    windows_.pop_front();
  }
}

std::optional<PanelBatcher::Clock::time_point> PanelBatcher::next_deadline() {
  drop_stale_windows();
  if (windows_.empty()) return std::nullopt;
  return windows_.front().closes;
}

void PanelBatcher::take_due(Clock::time_point now, std::vector<event::PanelDelta>& out) {
  // Drops again after each pop, since take() removes batches. Example: A's window closes at t=10
  // and B's at 12; take_due at 11 gives A's batch and leaves B's window.
  for (drop_stale_windows(); !windows_.empty() && windows_.front().closes <= now; drop_stale_windows()) {
    std::string handset_id = std::move(windows_.front().handset_id);
    windows_.pop_front();
    if (auto batch = take(handset_id)) out.push_back(std::move(*batch));
  }
}

}  // namespace pelmora::panel_road
