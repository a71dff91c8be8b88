// The log target of the panel connections' events.
#pragma once

#include <string_view>

namespace pelmora::ws::transport {

inline constexpr std::string_view kLogTarget = "pelmora_server::ws::transport::loop_state";

}  // namespace pelmora::ws::transport
