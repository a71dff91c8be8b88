// The decision part of the panel dispatcher: which panel messages go out at
// once and which are gathered per handset for one batching window. A
// handset's window opens with the first delta message it gathers and closes
// one window later (or earlier, when a message of another type flushes the
// batch first). Kept free of the runtime so the rules can be checked on
// their own.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "event/panel_message.h"
#include "ws/panel/merge.h"

namespace pelmora::ws::panel {

// One message to queue for every client of a handset.
struct Delivery {
  std::string handset_id;
  std::string message_type;
  std::string text;  // compact JSON
};

class PanelBatcher {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PanelBatcher(bool batching, Clock::duration window = std::chrono::milliseconds(5))
      : batching_(batching), window_(window) {}

  bool batching() const { return batching_; }

  // Takes one message from the panel queue at `now`; appends what must be
  // sent now. Documents without a non-empty string "handset_id" and
  // "type", and written delta messages without a handset, are dropped.
  void on_message(event::PanelMessage msg, std::vector<Delivery>& out, Clock::time_point now = Clock::now());

  // When the oldest open window closes; none when nothing is pending.
  std::optional<Clock::time_point> next_deadline();
  // Flushes the batches whose window has closed by `now` (an empty batch
  // sends nothing).
  void flush_due(Clock::time_point now, std::vector<Delivery>& out);

 private:
  struct Pending {
    std::vector<BatchedCommand> deltas;
    uint64_t window = 0;  // which opening of this handset's window
  };
  struct Window {
    Clock::time_point closes;
    std::string handset_id;
    uint64_t window = 0;
  };

  // Gathers `incoming` into the handset's batch, opening its window at `now`
  // when none is open.
  void gather(const std::string& handset_id, std::vector<BatchedCommand> incoming, Clock::time_point now);
  void flush(const std::string& handset_id, std::vector<Delivery>& out);
  // Drops windows whose batch went out early.
  void drop_stale_windows();

  bool batching_;
  Clock::duration window_;
  uint64_t windows_opened_ = 0;
  std::unordered_map<std::string, Pending> pending_;
  // Open windows in the order they opened, which is the order they close.
  std::deque<Window> windows_;
};

}  // namespace pelmora::ws::panel
