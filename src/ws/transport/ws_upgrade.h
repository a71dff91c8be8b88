// The handler of every panel WebSocket route: accepts the upgrade on the
// handed-over socket, registers the client and starts its PanelSession.
#pragma once

#include <memory>

#include "http/router.h"
#include "ws/ws_state.h"

namespace pelmora::ws::transport {

// Largest panel message accepted; bigger ones close the connection (1009).
inline constexpr size_t kReadMessageMax = 1 << 20;

// Starts the upgrade on the socket's executor and returns at once. Every
// connection shares `state`.
void ws_upgrade(std::shared_ptr<const WsState> state, http::Upgrade&& upgrade);

}  // namespace pelmora::ws::transport
