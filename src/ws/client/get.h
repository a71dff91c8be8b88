// The GET requests of the panel protocol: the handset list, a handset
// layout (read from disk anew each time), status and the space name.
#pragma once

#include <string_view>
#include <vector>

#include "common/json.h"
#include "handset/handset_manager.h"

namespace pelmora::ws::client {

// {"reason": ..., "status": "green", "type": "brain_status_color_msg"}.
json::Json status_response();

// The answers to GET `path`: at most one reply.
std::vector<json::Json> handle_get_request(const handset::HandsetManager& handsets, std::string_view path);

}  // namespace pelmora::ws::client
