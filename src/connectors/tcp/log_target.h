// The log target of the TCP connector's events.
#pragma once

#include <string_view>

namespace pelmora::connectors::tcp {

inline constexpr std::string_view kLogTarget = "pelmora_server::connectors::tcp";

}  // namespace pelmora::connectors::tcp
