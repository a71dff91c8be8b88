// Fixed texts the connection loop sends on its own.
#pragma once

#include <string_view>

namespace pelmora::ws::transport {

// The periodic status message (compact, keys ascending).
inline constexpr std::string_view status_message() {
  return R"({"reason":"All gateways and devices are connected","status":"green","type":"brain_status_color_msg"})";
}

inline constexpr std::string_view kStatusMessageType = "brain_status_color_msg";

}  // namespace pelmora::ws::transport
