// PanelBatcher: the rule of delta batching, kept free of the runtime. A
// handset's batch gathers the feedback commands of its controller deltas
// (merged, see merge.h); its window opens with the first of them and closes
// one window later, unless something that must not overtake the batch
// takes it out earlier.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "event/panel_message.h"

namespace pelmora::panel_road {

class PanelBatcher {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PanelBatcher(Clock::duration window) : window_(window) {}

  // Gathers the commands into the handset's batch at `now`; true when this
  // opened the handset's window.
  bool gather(const std::string& handset_id, std::vector<event::state::Feedback> commands, Clock::time_point now);
  // Takes the handset's batch out; none when it has none or it is empty.
  std::optional<event::PanelDelta> take(const std::string& handset_id);

  // When the oldest open window closes; none when nothing is pending.
  std::optional<Clock::time_point> next_deadline();
  // Takes out, oldest first, the non-empty batches whose window has closed
  // by `now`.
  void take_due(Clock::time_point now, std::vector<event::PanelDelta>& out);

 private:
  struct Pending {
    std::vector<event::state::Feedback> commands;
    uint64_t window = 0;  // which opening of this handset's window
  };
  struct Window {
    Clock::time_point closes;
    std::string handset_id;
    uint64_t window = 0;
  };

  // Drops windows whose batch went out early.
  void drop_stale_windows();

  const Clock::duration window_;
  uint64_t windows_opened_ = 0;
  std::unordered_map<std::string, Pending> pending_;
  // Open windows in the order they opened, which is the order they close.
  std::deque<Window> windows_;
};

}  // namespace pelmora::panel_road
