/*
 * Picks the topic for one ui.event and refuses it when the topic or the packet would fail.
 */
#include "connectors/mqtt/outbound.h"

#include "connectors/mqtt/topics.h"

namespace pelmora::connectors::mqtt {

Result<std::string> event_publish_topic(const core::UiEvent& event, const MqttConnector& connector, size_t max_packet) {
  std::string topic = event_topic(connector.prefix, event.handset_name);
  if (auto st = check_publish_topic(topic); !st.ok()) {
    return Error("cannot publish to topic " + topic + ": " + st.error().message());
  }
  // A packet id is counted for QoS 1 and 2. Example: topic 20 bytes, payload 100, QoS 1 gives
  // remaining 124, one length byte, 126 in all.
  size_t size = publish_packet_size(topic.size(), event.text.size(), connector.qos != QoS::kAtMostOnce);
  if (size > max_packet) {
    return Error("outgoing packet of " + std::to_string(size) + " bytes exceeds the limit of " +
                 std::to_string(max_packet) + " bytes");
  }
  return topic;
}

}  // namespace pelmora::connectors::mqtt
