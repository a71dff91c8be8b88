// Panel messages: the delta message carrying feedback commands and the
// navigation message telling panels which page to show. Keys serialize in
// ascending byte order like every dynamic JSON object of the gateway.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "event/panel_message.h"
#include "event/state/feedback.h"

namespace pelmora::event {

// {"deltas": commands, "handset_id", "type": "handset_delta_message"},
// also for an empty list.
json::Json delta_message(std::string_view handset_id, std::vector<state::Feedback> commands);

// The text of a delta message written command by command: the bytes
// json::dump(delta_message(handset_id, commands)) gives for the same
// commands, without the tree. A command may also be any JSON value.
class DeltaText {
 public:
  // One command, as a feedback command or as any value.
  void add(const state::Feedback& command);
  void add(const json::Json& command);
  std::string finish(std::string_view handset_id) &&;

 private:
  void separate();

  std::string text_ = R"({"deltas":[)";
  bool first_ = true;
};

// {"handset_id", "navigation_action": {"nav_type": "specific_page",
// "page_id", "type": "navigation"}, "type": "handset_navigation_message"}.
json::Json navigation_message(std::string_view handset_id, std::string_view page_id);

// The compact text of a panel message: what json::dump gives for its
// document, or for delta_message of its commands.
std::string panel_message_text(const PanelMessage& message);

}  // namespace pelmora::event
