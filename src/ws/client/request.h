// The request router of the panel protocol: one decoded client text in, the
// ordered replies for that client out. Side effects (attachment, gestures,
// ui.event documents) happen inside; the router never writes to a socket.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"
#include "ws/client/reply.h"
#include "ws/ws_state.h"

namespace pelmora::ws::client {

// Replies to one text; empty for text that is not JSON, not an object, or
// matches no route. May wait for a layout.
boost::asio::awaitable<std::vector<Reply>> process_client_message(const WsState& state,
                                                                  const core::ClientId& client_id,
                                                                  std::string_view peer_ip, std::string_view text);

// "ping", a brain data type, or "status"; none for any other type.
std::optional<json::Json> typed_message_response(const WsState& state, const json::Json& request);

}  // namespace pelmora::ws::client
