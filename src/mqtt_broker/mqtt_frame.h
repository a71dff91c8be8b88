// Just enough MQTT framing for the relay to know when a client's first
// packet (its CONNECT) has fully arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pelmora::mqtt_broker {

struct PacketHeader {
  enum class State { kIncomplete, kComplete, kMalformed };
  State state = State::kIncomplete;
  size_t total_length = 0;  // fixed header plus remaining length (kComplete)
};

// Reads the fixed header at the start of `head` (the first bytes of a
// stream; five are always enough). kMalformed for a remaining-length field
// longer than four bytes.
PacketHeader read_packet_header(std::span<const uint8_t> head);

}  // namespace pelmora::mqtt_broker
