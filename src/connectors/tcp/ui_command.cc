#include "connectors/tcp/ui_command.h"

#include <utility>

#include "common/text.h"
#include "connectors/tcp/commands.h"
#include "event/canonical.h"
#include "event/dispatch.h"
#include "event/messages.h"
#include "event/navigation.h"
#include "logging/log.h"

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;
using json::Json;

namespace {

constexpr std::string_view kLogTarget = "pelmora_server::connectors::tcp";

const std::string& value_changed_event() {
  static const std::string name = event::canonicalize_name("value_changed");
  return name;
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

bool apply_navigation(event::EventHandler& engine, std::string_view handset_id, const PanelItem& item,
                      PanelOutputs& outputs) {
  if (item.event != "navigation") return false;
  if (auto msg = event::process_navigation(engine, handset_id, item.name)) {
    PLOG_DEBUG(kLogTarget, "tcp navigation out", logging::field("payload", json::dump(*msg)));
    outputs.navigation.push_back(std::move(*msg));
  }
  return true;
}

bool apply_overlay(const TcpConnector& connector, event::EventHandler& engine, std::string_view handset_id,
                   const PanelItem& item, PanelOutputs& outputs) {
  if (item.event != "overlay") return false;
  auto frames = item.overlay_frames();
  auto deltas = event::apply_panel_overlay_event(engine, *connector.handsets, handset_id, item.name, frames, "tcp");
  for (auto& d : deltas) outputs.deltas.push_back(std::move(d));
  return true;
}

void apply_state_update(const TcpConnector& connector, event::EventHandler& engine, std::string_view handset_id,
                        const PanelItem& item, PanelOutputs& outputs) {
  Json value = item.value();
  Json stored = item.stored_value(value);
  std::optional<std::string> state_key;
  if (const auto* key = string_member(item.data, "key")) state_key = *key;
  auto deltas = event::apply_panel_state_event(engine, *connector.handsets, handset_id, item.name, item.event, value,
                                               state_key, stored);
  for (auto& d : deltas) outputs.deltas.push_back(std::move(d));
}

}  // namespace

CollectedCommand collect_command_items(const Json& message) {
  CollectedCommand out;
  if (const auto* ui = string_member(message, "UI")) out.ui = *ui;
  if (const auto* at = string_member(message, "action_type"); at && !at->empty()) {
    out.action_type = event::canonicalize_name(*at);
  }
  if (const Json* actions = member(message, "actions"); actions && actions->is_array()) {
    for (const Json& el : *actions) {
      CommandItem item{"", Json::object()};
      if (el.is_object()) {
        if (const auto* name = string_member(el, "name")) item.name = *name;
        if (const auto* ev = string_member(el, "event")) item.data["event"] = *ev;
        if (const Json* v = member(el, "value")) item.data["value"] = *v;
        for (const char* key : {"state_key", "property_name", "frame"}) {
          if (const auto* s = string_member(el, key)) item.data[key] = *s;
        }
      }
      out.items.push_back(std::move(item));
    }
    return out;
  }
  if (const Json* object = member(message, "object"); object && object->is_object()) {
    for (auto it = object->begin(); it != object->end(); ++it) out.items.push_back({it.key(), it.value()});
  }
  return out;
}

std::optional<PanelItem> PanelItem::from_raw(std::string name, Json data, std::string_view action_type) {
  Json normalized = event::normalize_data_shape(std::move(data));
  std::string ev;
  if (const auto* own = string_member(normalized, "event")) {
    ev = *own;
  } else {
    ev = std::string(action_type);
  }
  if (ev.empty()) return std::nullopt;
  if (ev == value_changed_event()) ev = "value";
  return PanelItem{std::move(normalized), std::move(name), std::move(ev)};
}

Json PanelItem::value() const {
  if (const Json* v = member(data, "value")) return *v;
  return nullptr;
}

Json PanelItem::stored_value(const Json& value) const {
  if (event != "advancedButton") return value;
  const auto* prop = string_member(data, "property_name");
  return Json{{"new_value", value}, {"property_name", prop ? *prop : std::string()}};
}

std::vector<std::string> PanelItem::overlay_frames() const {
  if (const auto* frame = string_member(data, "frame")) return {*frame};
  return {name};
}

void apply_panel_item(const TcpConnector& connector, event::EventHandler& engine, std::string_view handset_id,
                      const PanelItem& item, PanelOutputs& outputs) {
  if (apply_navigation(engine, handset_id, item, outputs)) return;
  if (apply_overlay(connector, engine, handset_id, item, outputs)) return;
  apply_state_update(connector, engine, handset_id, item, outputs);
}

Json handset_delta_message(std::string_view handset_id, std::vector<Json> deltas) {
  return event::delta_message(handset_id, std::move(deltas));
}

asio::awaitable<void> handle_ui_command(const TcpConnector& connector, std::string_view text, const Json& message) {
  PLOG_DEBUG(kLogTarget, "tcp ui.command inbound", logging::field("incoming", text::escape_control(text)));
  CollectedCommand cmd = collect_command_items(message);
  if (!cmd.ui || (cmd.items.empty() && cmd.action_type.empty())) co_return;
  const std::string handset_id = resolve_handset_id(connector, *cmd.ui);

  PanelOutputs outputs;
  {
    auto engine = co_await connector.event_handler->lock();
    for (auto& raw : cmd.items) {
      if (auto item = PanelItem::from_raw(std::move(raw.name), std::move(raw.data), cmd.action_type)) {
        apply_panel_item(connector, *engine, handset_id, *item, outputs);
      }
    }
  }

  std::vector<Json> messages = std::move(outputs.navigation);
  if (!outputs.deltas.empty()) {
    Json delta = handset_delta_message(handset_id, std::move(outputs.deltas));
    PLOG_DEBUG(kLogTarget, "tcp panel out", logging::field("panel", json::dump(delta)));
    messages.push_back(std::move(delta));
  }
  for (auto& msg : messages) {
    Json one = std::move(msg);
    co_await connector.event_bus->emit_panel_message(std::move(one));
  }
}

}  // namespace pelmora::connectors::tcp
