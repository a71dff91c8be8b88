// PanelMessage: a message for the panels of one handset on its way through
// the panel queue. Either a JSON document (navigation, anything else), or a
// delta message whose feedback commands were written as text where they
// were made, each beside the members a batch merges by: the queue and the
// dispatcher then carry and join text instead of a tree per command.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"

namespace pelmora::bus {

// One feedback command: its compact JSON object and, for merging, its
// "view_id", "property_name" and "state_key" (text, always present).
struct DeltaCommand {
  std::string view_id;
  std::string property_name;
  std::string state_key;
  std::string text;
};

// A delta message for one handset with its commands written.
struct PanelDelta {
  static constexpr std::string_view kType = "handset_delta_message";

  std::string handset_id;
  std::vector<DeltaCommand> commands;
};

class PanelMessage {
 public:
  // Implicit, so a document is sent as it is.
  PanelMessage(json::Json document) : v_(std::move(document)) {}  // NOLINT(google-explicit-constructor)
  PanelMessage(PanelDelta delta) : v_(std::move(delta)) {}        // NOLINT(google-explicit-constructor)

  // The document, or nullptr for a written delta message.
  json::Json* document() { return std::get_if<json::Json>(&v_); }
  const json::Json* document() const { return std::get_if<json::Json>(&v_); }
  // The written delta message, or nullptr for a document.
  PanelDelta* delta() { return std::get_if<PanelDelta>(&v_); }
  const PanelDelta* delta() const { return std::get_if<PanelDelta>(&v_); }

 private:
  std::variant<json::Json, PanelDelta> v_;
};

}  // namespace pelmora::bus
