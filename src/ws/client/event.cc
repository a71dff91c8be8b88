/*
 * Turns a panel's event POST into a core::PanelGesture and hands it to the core. Requests without
 * a body, or aimed at a hidden view, are dropped, and none gets a reply. The handset id and name
 * come from the resolve helpers, and the value is the first element of "values".
 */
#include "ws/client/event.h"

#include "ws/client/resolve.h"

namespace pelmora::ws::client {

namespace {

std::string string_or_empty(const json::Json& body, std::string_view key) {
  const std::string* s = json::text_member(body, key);
  return s != nullptr ? *s : std::string();
}

}  // namespace

std::optional<json::Json> first_event_value(const json::Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("values");
  if (it == body.end() || !it->is_array() || it->empty()) return std::nullopt;
  return it->front();
}

void handle_event_post(const WsState& state, const core::ClientId& client_id, std::string_view peer_ip,
                       const json::Json& request) {
  auto body_it = request.find("body");
  if (body_it == request.end()) return;
  const json::Json& body = *body_it;

  core::PanelGesture gesture;
  gesture.view_id = string_or_empty(body, "view_id");
  // A view id that holds "hidden" anywhere drops the gesture before the core sees it. A missing
  // view_id becomes empty and passes.
  if (gesture.view_id.find("hidden") != std::string::npos) return;
  const handset::HandsetManager& model = state.core->model();
  gesture.handset_id = resolve_handset_id(model, body);
  gesture.handset_name = resolve_handset_name(model, body);
  gesture.view_name = string_or_empty(body, "view_name");
  gesture.gesture = string_or_empty(body, "gesture");
  gesture.value = first_event_value(body);
  state.core->apply_gesture(client_id, peer_ip, gesture);
}

}  // namespace pelmora::ws::client
