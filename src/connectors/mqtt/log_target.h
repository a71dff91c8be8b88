// The log targets of the MQTT connector's events.
#pragma once

#include <string_view>

namespace pelmora::connectors::mqtt {

inline constexpr std::string_view kLifecycleTarget = "pelmora_server::connectors::mqtt::lifecycle";
inline constexpr std::string_view kOutboundTarget = "pelmora_server::connectors::mqtt::commands::outbound";
inline constexpr std::string_view kClientTarget = "pelmora_server::connectors::mqtt::client";

}  // namespace pelmora::connectors::mqtt
