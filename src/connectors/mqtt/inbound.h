// Controller commands received on the command topics: a publish decoded
// into one command, and when and for which handset that command proceeds.
// The event loop applies each one (MqttConnector::process_inbound_command)
// before it reads the next packet, so commands reach the engine in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "event/command.h"
#include "handset/handset_manager.h"

namespace pelmora::connectors::mqtt {

// The publish as one command: on a per-handset topic an object whose "UI"
// is not text gets the topic's name as "UI"; a non-object is refused there.
Result<json::Json> decode_inbound_command(std::string_view topic, std::string_view payload, std::string_view prefix);

// The source label and log events of this connector's commands.
inline constexpr event::CommandLog kCommandLog{
    .source = "mqtt",
    .target = "pelmora_server::connectors::mqtt::commands::inbound",
    .navigation_out = "mqtt navigation out",
    .panel_out = "mqtt panel out",
};

// What a command asks for, once it proceeds.
struct CommandPlan {
  std::string handset_id;
  event::CollectedCommand command;
};

// None when the command does not proceed: no "UI" (of any type), or none of
// a non-empty "actions" array, an "object" object, an action type. The
// handset is a text "UI" taken as an id, else as a name, else as it is; a
// "UI" of another type is the empty id.
std::optional<CommandPlan> plan_command(json::Json command, const handset::HandsetManager& handsets);

}  // namespace pelmora::connectors::mqtt
