// The decision part of the panel dispatcher: which panel messages go out at
// once and which are gathered per handset until the next batching tick.
// Kept free of the runtime so the rules can be checked on their own.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.h"

namespace pelmora::ws::panel {

// One message to queue for every client of a handset.
struct Delivery {
  std::string handset_id;
  std::string message_type;
  std::string text;  // compact JSON
};

class PanelBatcher {
 public:
  explicit PanelBatcher(bool batching) : batching_(batching) {}

  bool batching() const { return batching_; }

  // Takes one message from the panel queue; appends what must be sent now.
  // Messages without a non-empty string "handset_id" and "type" are dropped.
  void on_message(json::Json msg, std::vector<Delivery>& out);

  // A batching tick: every pending batch is flushed (empty ones send nothing).
  void on_tick(std::vector<Delivery>& out);

  size_t pending_handsets() const { return pending_.size(); }

 private:
  void flush(const std::string& handset_id, std::vector<Delivery>& out);

  bool batching_;
  std::unordered_map<std::string, std::vector<json::Json>> pending_;
};

// The delta message for a batch, or nothing when the batch is empty.
std::optional<Delivery> batch_delivery(const std::string& handset_id, std::vector<json::Json> deltas);

}  // namespace pelmora::ws::panel
