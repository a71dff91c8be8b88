#include "ws/client/event.h"

#include <memory>

#include "event/gesture.h"
#include "logging/log.h"
#include "ws/client/resolve.h"

namespace pelmora::ws::client {

namespace {

constexpr std::string_view kLogTarget = "pelmora_server::ws::client::event";

struct ObjectAndMessages {
  std::string object_name;
  std::vector<event::PanelMessage> messages;
  std::optional<std::string> new_ui_state;
};

// Runs the engine for a gesture on a known handset id and a non-empty view.
ObjectAndMessages resolve_object_name_and_panel_messages(event::EventHandler& engine, const std::string& handset_id,
                                                         const std::string& view_id, const std::string& view_name,
                                                         const std::string& gesture, std::optional<json::Json> value) {
  ObjectAndMessages out;
  const handset::ElementInfo* info = engine.handsets->get_element_info(handset_id, view_id);
  out.object_name = info != nullptr && !info->name.empty() ? info->name : view_name;
  event::GestureResult r = event::handle_panel_event(engine, handset_id, view_id, gesture, std::move(value));
  out.messages = std::move(r.messages);
  out.new_ui_state = std::move(r.new_ui_state);
  return out;
}

std::string string_or_empty(const json::Json& body, std::string_view key) {
  const std::string* s = json::text_member(body, key);
  return s != nullptr ? *s : std::string();
}

}  // namespace

json::Json ui_event(std::string_view handset_name, std::string_view object_name, std::string_view event,
                    const std::optional<json::Json>& value, std::string_view peer_ip) {
  json::Json ev = json::Json::object();
  ev["event"] = std::string(event);
  ev["object"] = std::string(object_name);
  if (value) ev["value"] = *value;
  json::Json ui = json::Json::object();
  ui[std::string(handset_name)] = std::move(ev);
  json::Json doc = json::Json::object();
  doc["Client"] = std::string(peer_ip);
  doc["UI"] = std::move(ui);
  return doc;
}

json::Json disconnected_event(std::string_view handset_name, std::string_view peer_ip) {
  json::Json ui = json::Json::object();
  ui[std::string(handset_name)] = json::Json{{"event", "disconnected"}};
  json::Json doc = json::Json::object();
  doc["Client"] = std::string(peer_ip);
  doc["UI"] = std::move(ui);
  return doc;
}

std::optional<json::Json> first_event_value(const json::Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("values");
  if (it == body.end() || !it->is_array() || it->empty()) return std::nullopt;
  return it->front();
}

void publish_gesture_event(bus::EventBus& bus, const hub::ClientId& client_id, json::Json doc) {
  bool log = logging::enabled(logging::Level::kInfo, kLogTarget);
  // Nobody listens and nobody logs: the document would only be lost.
  if (!log && bus.ui_event_tx.receiver_count() == 0) return;
  auto ev = std::make_shared<const bus::UiEvent>(std::move(doc));
  if (log) {
    logging::write(logging::Level::kInfo, kLogTarget, "panel ui.event",
                   {logging::field("client_id", hub::client_id_text(client_id)), logging::field("evt", ev->text())});
  }
  std::ignore = bus.ui_event_tx.send(std::move(ev));
}

void handle_event_post(const state::WsState& state, const hub::ClientId& client_id, std::string_view peer_ip,
                       const json::Json& request) {
  auto body_it = request.find("body");
  if (body_it == request.end()) return;
  const json::Json& body = *body_it;

  std::string view_id = string_or_empty(body, "view_id");
  if (view_id.find("hidden") != std::string::npos) return;

  const handset::HandsetManager& handsets = *state.handsets;
  std::optional<std::string> handset_id = resolve_handset_id(handsets, body);
  std::string handset_name = resolve_handset_name(handsets, body);
  std::string view_name = string_or_empty(body, "view_name");
  std::string gesture = string_or_empty(body, "gesture");
  std::optional<json::Json> value = first_event_value(body);

  ObjectAndMessages r;
  if (handset_id && !view_id.empty()) {
    r = resolve_object_name_and_panel_messages(*state.event_handler, *handset_id, view_id, view_name, gesture, value);
  } else {
    r.object_name = view_name;
  }

  if (handset_id) {
    for (const event::PanelMessage& m : r.messages) state.outbox->send_except(*handset_id, client_id, m);
  }

  publish_gesture_event(*state.bus, client_id, ui_event(handset_name, r.object_name, gesture, value, peer_ip));
  if (r.new_ui_state) {
    publish_gesture_event(*state.bus, client_id,
                          ui_event(handset_name, r.object_name, "value_changed", json::Json(*r.new_ui_state), peer_ip));
  }
}

}  // namespace pelmora::ws::client
