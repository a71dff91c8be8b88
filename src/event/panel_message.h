// PanelMessage: a message the engine's changes make for the panels of one
// handset, as it travels to them. Either a JSON document (navigation,
// anything else), or a delta message still as its feedback commands, so
// that a batch merges commands and the text is written once, when it goes
// out. The gestures' and the controllers' changes both take this road.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "event/state/feedback.h"

namespace pelmora::event {

inline constexpr std::string_view kDeltaMessageType = "handset_delta_message";
inline constexpr std::string_view kNavigationMessageType = "handset_navigation_message";

// A delta message for one handset, its commands in order.
struct PanelDelta {
  std::string handset_id;
  std::vector<state::Feedback> commands;
};

class PanelMessage {
 public:
  // Implicit, so a document is sent as it is.
  PanelMessage(json::Json document) : v_(std::move(document)) {}  // NOLINT(google-explicit-constructor)
  PanelMessage(PanelDelta delta) : v_(std::move(delta)) {}        // NOLINT(google-explicit-constructor)

  // The document, or nullptr for a delta message of commands.
  json::Json* document() { return std::get_if<json::Json>(&v_); }
  const json::Json* document() const { return std::get_if<json::Json>(&v_); }
  // The delta message of commands, or nullptr for a document.
  PanelDelta* delta() { return std::get_if<PanelDelta>(&v_); }
  const PanelDelta* delta() const { return std::get_if<PanelDelta>(&v_); }

  // Its "type": the delta message's, the document's when a string, else "".
  std::string_view type() const;

 private:
  std::variant<json::Json, PanelDelta> v_;
};

}  // namespace pelmora::event
