// The log targets of the gateway's start-up and supervision.
#pragma once

#include <string_view>

namespace pelmora::runtime {

inline constexpr std::string_view kLogTarget = "pelmora_server::runtime";
inline constexpr std::string_view kServerTarget = "pelmora_server::runtime::server";

}  // namespace pelmora::runtime
