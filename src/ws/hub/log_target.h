// The log target of the client hub's events.
#pragma once

#include <string_view>

namespace pelmora::ws::hub {

inline constexpr std::string_view kLogTarget = "pelmora_server::ws::hub";

}  // namespace pelmora::ws::hub
