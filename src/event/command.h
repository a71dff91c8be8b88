// A controller command's items and what becomes of them: collected from the
// command's "actions" or "object", folded into the engine's vocabulary and
// applied to the state engine in one go, giving the navigation messages and
// one delta message for the handset's panels. These rules are the same for
// every connector; how a command reaches its items, when it proceeds and
// what it logs belong to each connector.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "event/event_handler.h"
#include "event/state/feedback.h"
#include "event/panel_message.h"
#include "handset/handset_manager.h"

namespace pelmora::event {

struct CommandItem {
  std::string name;
  json::Json data;
};

struct CollectedCommand {
  std::string action_type;  // canonical; empty when the command gives none
  std::vector<CommandItem> items;
};

// Items from an "actions" array (selected members of each element), else
// from the members of an "object" object in ascending name order; an
// "actions" array, even an empty one, hides "object". The items take their
// values from `command`.
CollectedCommand collect_command_items(json::Json command);

// What a connector lends the shared rules: its label in the engine's
// overlay warnings and its own log events.
struct CommandLog {
  std::string_view source;          // "tcp" or "mqtt"
  std::string_view target;          // module of the log events
  std::string_view navigation_out;  // each navigation message, `payload`
  std::string_view panel_out;       // the delta message, `panel`
};

struct PanelOutputs {
  std::vector<json::Json> navigation;         // in item order
  std::vector<state::Feedback> deltas;  // in item order
};

// Applies every item on the engine, in order.
PanelOutputs apply_items(EventHandler& engine, std::string_view handset_id, CollectedCommand command,
                         const CommandLog& log);

// The navigation messages, then one delta message for the handset when
// there are feedback commands.
std::vector<PanelMessage> panel_messages(std::string_view handset_id, PanelOutputs outputs, const CommandLog& log);

}  // namespace pelmora::event
