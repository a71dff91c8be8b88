// POST "/api/v1/set-handset": attaches the panel to a handset, whose
// snapshot (navigation first, then one delta message) then reaches it on the
// panel road, in order with every other message of the handset.
#pragma once

#include "common/json.h"
#include "ws/ws_state.h"

namespace pelmora::ws::client {

void handle_set_handset(const WsState& state, const core::ClientId& client_id, const json::Json& request);

}  // namespace pelmora::ws::client
