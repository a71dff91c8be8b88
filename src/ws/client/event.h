// The gesture road of the panel protocol (POST "/api/v1/event"): the state
// engine applies the gesture, its panel messages go to the handset's other
// panels through the panel outbox, and ui.event documents go to the
// controllers over the event bus.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "ws/hub/hub.h"
#include "ws/state/ws_state.h"

namespace pelmora::ws::client {

// {"Client": peer IP, "UI": {handset name: {"event", "object"[, "value"]}}}.
json::Json ui_event(std::string_view handset_name, std::string_view object_name, std::string_view event,
                    const std::optional<json::Json>& value, std::string_view peer_ip);

// {"Client": peer IP, "UI": {handset name: {"event": "disconnected"}}}.
json::Json disconnected_event(std::string_view handset_name, std::string_view peer_ip);

// The first element of a non-empty "values" array of the body.
std::optional<json::Json> first_event_value(const json::Json& body);

// Logs a gesture's ui.event document and publishes it on the bus.
void publish_gesture_event(bus::EventBus& bus, const hub::ClientId& client_id, json::Json doc);

// The whole gesture road for one request; the sender never gets a reply.
void handle_event_post(const state::WsState& state, const hub::ClientId& client_id, std::string_view peer_ip,
                       const json::Json& request);

}  // namespace pelmora::ws::client
