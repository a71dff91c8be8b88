// The gesture road of the panel protocol (POST "/api/v1/event"): the request
// read into the gesture it names, which the core applies (engine, panel
// road, ui.event documents). The sender never gets a reply.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.h"
#include "ws/ws_state.h"

namespace pelmora::ws::client {

// The first element of a non-empty "values" array of the body.
std::optional<json::Json> first_event_value(const json::Json& body);

void handle_event_post(const WsState& state, const core::ClientId& client_id, std::string_view peer_ip,
                       const json::Json& request);

}  // namespace pelmora::ws::client
