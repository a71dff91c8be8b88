/*
 * Decodes MQTT's variable-length remaining-length field after the first byte.
 */
#include "mqtt_broker/mqtt_frame.h"

namespace pelmora::mqtt_broker {

PacketHeader read_packet_header(std::span<const uint8_t> head) {
  size_t remaining = 0;
  size_t shift = 0;
  for (size_t i = 1; i <= 4; ++i) {
    if (i >= head.size()) return {};
    uint8_t b = head[i];
    remaining |= static_cast<size_t>(b & 0x7f) << shift;
    shift += 7;
    // Seven bits per byte, low first: 0x82 0x01 gives 2+128=130, so the total is 1+2+130=133.
    if ((b & 0x80) == 0) return {PacketHeader::State::kComplete, 1 + i + remaining};
  }
  return {PacketHeader::State::kMalformed, 0};
}

}  // namespace pelmora::mqtt_broker
