// ui.command: a controller's batch of changes for one handset, addressed by
// element name. The items are applied under the EventHandler lock (held for
// the whole command); the resulting navigation messages and one controller
// delta message go to the panel queue after the lock is released.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"
#include "connectors/tcp/connector.h"

namespace pelmora::connectors::tcp {

struct CommandItem {
  std::string name;
  json::Json data;
};

struct CollectedCommand {
  std::string action_type;  // canonical; empty when the command gives none
  std::vector<CommandItem> items;
  std::optional<std::string> ui;  // "UI" when it is a string
};

// Items from an "actions" array (selected members of each element), else
// from the members of an "object" object in ascending name order.
CollectedCommand collect_command_items(const json::Json& message);

struct PanelItem {
  json::Json data;  // shape-normalised
  std::string name;
  std::string event;  // never empty

  // None when the item has no event name (neither its own nor the action type).
  static std::optional<PanelItem> from_raw(std::string name, json::Json data, std::string_view action_type);
  // The data's "value" member (null included), else null.
  json::Json value() const;
  // {"new_value", "property_name"} for "advancedButton", else the value itself.
  json::Json stored_value(const json::Json& value) const;
  // The data's string "frame", else the item name.
  std::vector<std::string> overlay_frames() const;
};

struct PanelOutputs {
  std::vector<json::Json> navigation;
  std::vector<json::Json> deltas;
};

// Applies one item on the locked engine, appending to `outputs`.
void apply_panel_item(const TcpConnector& connector, event::EventHandler& engine, std::string_view handset_id,
                      const PanelItem& item, PanelOutputs& outputs);

// {"deltas", "handset_id", "type": "handset_delta_message"}.
json::Json handset_delta_message(std::string_view handset_id, std::vector<json::Json> deltas);

// The whole ui.command path for one line.
boost::asio::awaitable<void> handle_ui_command(const TcpConnector& connector, std::string_view text,
                                               const json::Json& message);

}  // namespace pelmora::connectors::tcp
