// POST "/api/v1/set-handset": attaches the panel to a handset and answers
// with that handset's snapshot (navigation first, then one delta message).
#pragma once

#include <vector>

#include "common/json.h"
#include "ws/hub/hub.h"
#include "ws/state/ws_state.h"

namespace pelmora::ws::client {

std::vector<json::Json> handle_set_handset(const state::WsState& state, const hub::ClientId& client_id,
                                           const json::Json& request);

}  // namespace pelmora::ws::client
