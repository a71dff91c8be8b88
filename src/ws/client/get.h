// The GET requests of the panel protocol: the handset list, a handset
// layout (from the layout cache, which reads the file anew once it
// changed), status and the space name.
#pragma once

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"
#include "ws/client/reply.h"
#include "ws/ws_state.h"

namespace pelmora::ws::client {

// {"reason": ..., "status": "green", "type": "brain_status_color_msg"}.
json::Json status_response();

// The answers to GET `path`: at most one reply. Waits for the layout cache
// when it reads the file.
boost::asio::awaitable<std::vector<Reply>> handle_get_request(const WsState& state, std::string_view path);

}  // namespace pelmora::ws::client
