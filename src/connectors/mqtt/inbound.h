// Controller commands received on the command topics: decoding a publish
// into one command (in the event loop), and the connection's inbound worker
// that applies each command to the state engine under one hold of its lock
// and hands the resulting panel messages to the event bus.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bus/queue.h"
#include "common/error.h"
#include "common/json.h"
#include "connectors/command/command.h"
#include "connectors/mqtt/worker.h"
#include "handset/handset_manager.h"

namespace pelmora::connectors::mqtt {

struct MqttConnector;

// The publish as one command: on a per-handset topic an object whose "UI"
// is not text gets the topic's name as "UI"; a non-object is refused there.
Result<json::Json> decode_inbound_command(std::string_view topic, std::string_view payload, std::string_view prefix);

// The source label and log events of this connector's commands.
inline constexpr command::CommandLog kCommandLog{
    .source = "mqtt",
    .target = "pelmora_server::connectors::mqtt::commands::inbound",
    .navigation_out = "mqtt navigation out",
    .panel_out = "mqtt panel out",
};

// What a command asks for, once it proceeds.
struct CommandPlan {
  std::string handset_id;
  command::CollectedCommand command;
};

// None when the command does not proceed: no "UI" (of any type), or none of
// a non-empty "actions" array, an "object" object, an action type. The
// handset is a text "UI" taken as an id, else as a name, else as it is; a
// "UI" of another type is the empty id.
std::optional<CommandPlan> plan_command(json::Json command, const handset::HandsetManager& handsets);

// Processes the queue in order until it is empty and its sender is gone.
WorkerHandle spawn_inbound_task(boost::asio::any_io_executor executor, MqttConnector connector,
                                bus::Receiver<json::Json> inbound);

}  // namespace pelmora::connectors::mqtt
