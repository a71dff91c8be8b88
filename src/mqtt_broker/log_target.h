// The log targets of the embedded broker's events.
#pragma once

#include <string_view>

namespace pelmora::mqtt_broker {

inline constexpr std::string_view kLogTarget = "pelmora_server::mqtt_broker";
inline constexpr std::string_view kMosquittoTarget = "pelmora_server::mqtt_broker::mosquitto";
inline constexpr std::string_view kRelayTarget = "pelmora_server::mqtt_broker::relay";

}  // namespace pelmora::mqtt_broker
