// The log target of the state engine's events.
#pragma once

#include <string_view>

namespace pelmora::event {

inline constexpr std::string_view kLogTarget = "pelmora_server::event";

}  // namespace pelmora::event
