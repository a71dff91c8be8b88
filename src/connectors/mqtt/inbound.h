// Controller commands received on the command topics: decoding a publish
// into one command (in the event loop), and the connection's inbound worker
// that applies each command to the state engine under one hold of its lock
// and hands the resulting panel messages to the event bus.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bus/queue.h"
#include "common/error.h"
#include "common/json.h"
#include "connectors/mqtt/worker.h"
#include "event/event_handler.h"
#include "handset/handset_manager.h"

namespace pelmora::connectors::mqtt {

struct MqttConnector;

// The publish as one command: on a per-handset topic an object whose "UI"
// is not text gets the topic's name as "UI"; a non-object is refused there.
Result<json::Json> decode_inbound_command(std::string_view topic, std::string_view payload, std::string_view prefix);

// A handset id, else the id of a handset name, else the text itself (the
// empty text when "UI" is absent or not text).
std::string resolve_handset_id(const json::Json* ui, const handset::HandsetManager& handsets);

// One element state, overlay or navigation change of a command.
struct CommandItem {
  std::string name;
  json::Json data;
};

// What a command asks for, once it proceeds.
struct CommandPlan {
  std::string handset_id;
  std::string action_type;  // canonical, possibly empty
  std::vector<CommandItem> items;
};

// None when the command does not proceed (no "UI", or nothing to do).
std::optional<CommandPlan> plan_command(const json::Json& command, const handset::HandsetManager& handsets);

// The item's event name: its text "event", else the action type; the
// "value_changed" family becomes "value". None skips the item.
std::optional<std::string> normalize_event_name(const json::Json& data, std::string_view action_type);

// A copy of the data's "value", else null.
json::Json payload_value(const json::Json& data);

// "advancedButton" stores {"new_value", "property_name"}; others the value.
json::Json stored_state_value(const json::Json& data, std::string_view event_name, const json::Json& value);

// One state item: value, state key and value to store from the item's
// data, applied to every element of that name; feedback appended.
void process_state_event(event::EventHandler& engine, const handset::HandsetManager& handsets,
                         std::string_view handset_id, std::string_view item_name, const json::Json& data,
                         std::string_view event_name, std::vector<json::Json>& feedback);

// One overlay item: the overlay named by the item into the frame named by
// the data's "frame" (else by the item's name); feedback appended.
void process_overlay_event(event::EventHandler& engine, const handset::HandsetManager& handsets,
                           std::string_view handset_id, std::string_view item_name, const json::Json& data,
                           std::vector<json::Json>& feedback);

// Applies the plan's items (the caller holds the engine lock) and returns
// the panel messages to send, in order: navigation messages in item order,
// then one delta message when there are feedback commands.
std::vector<json::Json> apply_command(event::EventHandler& engine, const handset::HandsetManager& handsets,
                                      const CommandPlan& plan);

// Processes the queue in order until it is empty and its sender is gone.
WorkerHandle spawn_inbound_task(boost::asio::any_io_executor executor, MqttConnector connector,
                                bus::Receiver<json::Json> inbound);

}  // namespace pelmora::connectors::mqtt
