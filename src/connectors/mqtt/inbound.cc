#include "connectors/mqtt/inbound.h"

#include <utility>

#include "connectors/mqtt/connector.h"
#include "connectors/mqtt/topics.h"
#include "event/canonical.h"
#include "event/dispatch.h"
#include "event/messages.h"
#include "event/navigation.h"
#include "logging/log.h"

namespace pelmora::connectors::mqtt {

namespace {

constexpr std::string_view kLogTarget = "pelmora_server::connectors::mqtt::commands::inbound";

using json::Json;

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Copies one key of an action into the item's data when it has the type
// that key is read with.
void copy_action_field(const Json& action, std::string_view key, Json& data) {
  if (const auto* v = text_member(action, key)) data[std::string(key)] = *v;
}

void copy_action_value(const Json& action, Json& data) {
  if (const Json* v = member(action, "value")) data["value"] = *v;
}

CommandItem item_from_action(const Json& action) {
  CommandItem item{"", Json::object()};
  if (!action.is_object()) return item;
  if (const auto* name = text_member(action, "name")) item.name = *name;
  for (std::string_view key : {"event", "state_key", "property_name", "frame"}) {
    copy_action_field(action, key, item.data);
  }
  copy_action_value(action, item.data);
  return item;
}

}  // namespace

Result<Json> decode_inbound_command(std::string_view topic, std::string_view payload, std::string_view prefix) {
  auto parsed = json::parse(payload, {.reject_duplicate_keys = false});
  if (!parsed.ok()) {
    return std::move(parsed).error().context("parse inbound mqtt payload for topic " + std::string(topic));
  }
  Json value = std::move(parsed).value();
  auto name = extract_ui_name_from_topic(topic, prefix);
  if (!name) return value;
  if (!value.is_object()) return Error("mqtt inbound command must be a json object");
  if (!value.contains("UI") || !value["UI"].is_string()) value["UI"] = std::move(*name);
  return value;
}

std::string resolve_handset_id(const Json* ui, const handset::HandsetManager& handsets) {
  if (!ui || !ui->is_string()) return std::string();
  const auto& text = ui->get_ref<const std::string&>();
  if (handsets.handset_names_by_id.count(text)) return text;
  if (const auto* id = handset::find_in(handsets.handset_ids_by_name, text)) return *id;
  return text;
}

std::optional<CommandPlan> plan_command(const Json& command, const handset::HandsetManager& handsets) {
  const Json* ui = member(command, "UI");
  if (!ui) return std::nullopt;
  std::string action_type;
  if (const auto* at = text_member(command, "action_type"); at && !at->empty()) {
    action_type = event::canonicalize_name(*at);
  }
  const Json* actions = member(command, "actions");
  if (actions && !actions->is_array()) actions = nullptr;
  const Json* object = member(command, "object");
  if (object && !object->is_object()) object = nullptr;
  bool proceeds = (actions && !actions->empty()) || object || !action_type.empty();
  if (!proceeds) return std::nullopt;

  CommandPlan plan;
  plan.handset_id = resolve_handset_id(ui, handsets);
  plan.action_type = std::move(action_type);
  if (actions) {
    plan.items.reserve(actions->size());
    for (const auto& a : *actions) plan.items.push_back(item_from_action(a));
  } else if (object) {
    // std::map order: ascending bytes.
    for (const auto& [key, value] : object->items()) plan.items.push_back(CommandItem{key, value});
  }
  return plan;
}

std::optional<std::string> normalize_event_name(const Json& data, std::string_view action_type) {
  std::string name;
  if (const auto* ev = text_member(data, "event")) {
    name = *ev;
  } else {
    name = std::string(action_type);
  }
  static const std::string kValueChanged = event::canonicalize_name("value_changed");
  if (!name.empty() && event::canonicalize_name(name) == kValueChanged) name = "value";
  if (name.empty()) return std::nullopt;
  return name;
}

Json payload_value(const Json& data) {
  const Json* v = member(data, "value");
  return v ? *v : Json();
}

Json stored_state_value(const Json& data, std::string_view event_name, const Json& value) {
  if (event_name != "advancedButton") return value;
  const auto* prop = text_member(data, "property_name");
  Json stored = Json::object();
  stored["new_value"] = value;
  stored["property_name"] = prop ? *prop : std::string();
  return stored;
}

void process_state_event(event::EventHandler& engine, const handset::HandsetManager& handsets,
                         std::string_view handset_id, std::string_view item_name, const Json& data,
                         std::string_view event_name, std::vector<Json>& feedback) {
  Json value = payload_value(data);
  std::optional<std::string> key;
  if (const auto* k = text_member(data, "key")) key = *k;
  Json stored = stored_state_value(data, event_name, value);
  auto out = event::apply_panel_state_event(engine, handsets, handset_id, item_name, event_name, value, key, stored);
  for (auto& c : out) feedback.push_back(std::move(c));
}

void process_overlay_event(event::EventHandler& engine, const handset::HandsetManager& handsets,
                           std::string_view handset_id, std::string_view item_name, const Json& data,
                           std::vector<Json>& feedback) {
  const auto* frame = text_member(data, "frame");
  std::vector<std::string> frames{frame ? *frame : std::string(item_name)};
  auto out = event::apply_panel_overlay_event(engine, handsets, handset_id, item_name, frames, "mqtt");
  for (auto& c : out) feedback.push_back(std::move(c));
}

std::vector<Json> apply_command(event::EventHandler& engine, const handset::HandsetManager& handsets,
                                const CommandPlan& plan) {
  std::vector<Json> messages;
  std::vector<Json> feedback;
  for (const auto& item : plan.items) {
    Json data = event::normalize_data_shape(item.data);
    auto event_name = normalize_event_name(data, plan.action_type);
    if (!event_name) continue;
    if (*event_name == "navigation") {
      if (auto nav = event::process_navigation(engine, plan.handset_id, item.name)) {
        PLOG_DEBUG(kLogTarget, "mqtt navigation out", logging::field("payload", json::dump(*nav)));
        messages.push_back(std::move(*nav));
      }
      continue;
    }
    if (*event_name == "overlay") {
      process_overlay_event(engine, handsets, plan.handset_id, item.name, data, feedback);
    } else {
      process_state_event(engine, handsets, plan.handset_id, item.name, data, *event_name, feedback);
    }
  }
  if (!feedback.empty()) {
    Json delta = event::delta_message(plan.handset_id, std::move(feedback));
    PLOG_DEBUG(kLogTarget, "mqtt panel out", logging::field("panel", json::dump(delta)));
    messages.push_back(std::move(delta));
  }
  return messages;
}

boost::asio::awaitable<void> MqttConnector::process_inbound_command(Json command) const {
  PLOG_DEBUG(kLogTarget, "mqtt ui.command inbound", logging::field("incoming", json::dump(command)));
  auto plan = plan_command(command, *handsets);
  if (!plan || plan->items.empty()) co_return;
  std::vector<Json> messages;
  {
    auto guard = co_await engine->lock();
    messages = apply_command(*guard, *handsets, *plan);
  }
  for (auto& m : messages) {
    Json message = std::move(m);
    co_await event_bus->emit_panel_message(std::move(message));
  }
}

WorkerHandle spawn_inbound_task(boost::asio::any_io_executor executor, MqttConnector connector,
                                bus::Receiver<Json> inbound) {
  auto rx = std::make_shared<bus::Receiver<Json>>(std::move(inbound));
  auto body = [c = std::move(connector), rx]() -> boost::asio::awaitable<void> {
    while (true) {
      auto next = co_await rx->receive();
      if (!next) break;
      Json command = std::move(*next);
      co_await c.process_inbound_command(std::move(command));
    }
  };
  return WorkerHandle::spawn(std::move(executor), std::move(body));
}

}  // namespace pelmora::connectors::mqtt
