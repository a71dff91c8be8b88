// The log target of the panel road's events (the module name panels' log
// filters have always used).
#pragma once

#include <string_view>

namespace pelmora::panel_road {

inline constexpr std::string_view kLogTarget = "pelmora_server::ws::hub";

}  // namespace pelmora::panel_road
