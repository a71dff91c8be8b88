/*
 * Turns a controller command into engine calls and panel messages. collect_command_items pulls
 * name and data pairs out of the command. apply_items shapes each pair into a PanelItem and routes
 * it by event name to the navigation, overlay or state handler, gathering navigation JSON and
 * feedback in item order. panel_messages then packs those into the outgoing list. Callers run the
 * three in this order, and apply_items changes the engine state before any message exists.
 */
#include "event/command.h"

#include <optional>
#include <utility>

#include "event/canonical.h"
#include "event/dispatch.h"
#include "event/messages.h"
#include "event/navigation.h"
#include "logging/log.h"

namespace pelmora::event {

using json::Json;

namespace {

const std::string& value_changed_event() {
  // Computed once on first use; the item's event has been through the same canonicalization, so
  // the two compare directly.
  static const std::string name = canonicalize_name("value_changed");
  return name;
}

// One item once its data is shaped and its event name known.
struct PanelItem {
  Json data;  // shape-normalised
  std::string name;
  std::string event;  // never empty

  // None when the item has no event name (neither its own nor the action type).
  static std::optional<PanelItem> from_raw(std::string name, Json data, std::string_view action_type) {
    Json normalized = normalize_data_shape(std::move(data));
    const std::string* own = json::text_member(normalized, "event");
    // The item's own event wins over the command's action_type. Both are already canonical: the
    // first through normalize_data_shape, the second through collect_command_items.
    std::string ev = own ? *own : std::string(action_type);
    if (ev.empty()) return std::nullopt;
    // valueChanged is handled as the plain "value" event.
    if (ev == value_changed_event()) ev = "value";
    return PanelItem{std::move(normalized), std::move(name), std::move(ev)};
  }

  // The data's "value" member (null included), else null.
  const Json& value() const {
    // A static null lets the method return a reference when the member is absent.
    static const Json kNull;
    const Json* v = json::member(data, "value");
    return v ? *v : kNull;
  }

  // {"new_value", "property_name"} for "advancedButton", else none: the
  // value itself is stored.
  std::optional<Json> stored_form(const Json& value) const {
    if (event != "advancedButton") return std::nullopt;
    const std::string* prop = json::text_member(data, "property_name");
    // The stored form wraps the value with its property name, which is empty when the data has
    // none; the raw value is still passed alongside.
    return Json{{"new_value", value}, {"property_name", prop ? *prop : std::string()}};
  }

  // The data's text "frame", else the item name.
  std::vector<std::string> overlay_frames() const {
    if (const std::string* frame = json::text_member(data, "frame")) return {*frame};
    return {name};
  }
};

void append(std::vector<state::Feedback>& to, std::vector<state::Feedback> from) {
  for (auto& j : from) to.push_back(std::move(j));
}

void apply_panel_item(EventHandler& engine, std::string_view handset_id, const PanelItem& item,
                      const CommandLog& log, PanelOutputs& outputs) {
  if (item.event == "navigation") {
    // The item name goes to process_navigation; when it yields no message nothing is logged or
    // output.
    if (auto msg = process_navigation(engine, handset_id, item.name)) {
      PLOG_DEBUG(log.target, log.navigation_out, logging::field("payload", json::dump(*msg)));
      outputs.navigation.push_back(std::move(*msg));
    }
    return;
  }
  if (item.event == "overlay") {
    append(outputs.deltas, apply_panel_overlay_event(engine, handset_id, item.name,
                                                            item.overlay_frames(), log.source));
    return;
  }
  const Json& value = item.value();
  const std::optional<Json> stored_form = item.stored_form(value);
  // stored refers into stored_form or to value, and both outlive the call below.
  const Json& stored = stored_form ? *stored_form : value;
  std::optional<std::string> state_key;
  // Only a text key is passed on; any other key value is ignored.
  if (const std::string* key = json::text_member(item.data, "key")) state_key = *key;
  append(outputs.deltas, apply_panel_state_event(engine, handset_id, item.name, item.event, value,
                                                        state_key, stored));
}

}  // namespace

CollectedCommand collect_command_items(Json command) {
  CollectedCommand out;
  // An empty action_type stays empty instead of being canonicalized.
  if (const std::string* at = json::text_member(command, "action_type"); at && !at->empty()) {
    out.action_type = canonicalize_name(*at);
  }
  if (!command.is_object()) return out;
  // The command is ours: its members move into the items.
  auto take_text = [](Json& from, std::string_view key) -> std::string* {
    auto it = from.find(key);
    return it != from.end() && it->is_string() ? it->get_ptr<std::string*>() : nullptr;
  };
  if (auto actions = command.find("actions"); actions != command.end() && actions->is_array()) {
    out.items.reserve(actions->size());
    for (Json& el : *actions) {
      // A non-object element still yields an item with an empty name and empty data. apply_items
      // drops it unless the command's action_type supplies an event.
      CommandItem item{"", Json::object()};
      if (el.is_object()) {
        if (std::string* name = take_text(el, "name")) item.name = std::move(*name);
        if (std::string* ev = take_text(el, "event")) item.data["event"] = std::move(*ev);
        if (auto v = el.find("value"); v != el.end()) item.data["value"] = std::move(*v);
        // Only these three text members, together with name, event and value, are carried over;
        // other members of the element are ignored.
        for (const char* key : {"state_key", "property_name", "frame"}) {
          if (std::string* s = take_text(el, key)) item.data[key] = std::move(*s);
        }
      }
      out.items.push_back(std::move(item));
    }
    // Returning here makes an actions array, even an empty one, hide any object member.
    return out;
  }
  if (auto object = command.find("object"); object != command.end() && object->is_object()) {
    // Object members iterate in ascending byte order of their keys.
    for (auto it = object->begin(); it != object->end(); ++it) out.items.push_back({it.key(), std::move(it.value())});
  }
  return out;
}

PanelOutputs apply_items(EventHandler& engine, std::string_view handset_id, CollectedCommand command,
                         const CommandLog& log) {
  PanelOutputs outputs;
  for (auto& raw : command.items) {
    // Items without an event name are skipped. The rest are applied in order, each seeing the
    // engine state the previous one left.
    if (auto item = PanelItem::from_raw(std::move(raw.name), std::move(raw.data), command.action_type)) {
      apply_panel_item(engine, handset_id, *item, log, outputs);
    }
  }
  return outputs;
}

std::vector<PanelMessage> panel_messages(std::string_view handset_id, PanelOutputs outputs,
                                                const CommandLog& log) {
  std::vector<PanelMessage> messages;
  // Room for every navigation message plus the one delta.
  messages.reserve(outputs.navigation.size() + 1);
  for (Json& nav : outputs.navigation) messages.emplace_back(std::move(nav));
  // With no feedback, only the navigation messages are returned, possibly none.
  if (outputs.deltas.empty()) return messages;
  PanelMessage delta(PanelDelta{std::string(handset_id), std::move(outputs.deltas)});
  PLOG_DEBUG(log.target, log.panel_out, logging::field("panel", panel_message_text(delta)));
  messages.push_back(std::move(delta));
  return messages;
}

}  // namespace pelmora::event
