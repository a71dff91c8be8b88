#include "connectors/mqtt/outbound.h"

#include "connectors/mqtt/topics.h"

namespace pelmora::connectors::mqtt {

std::string ui_event_name(const json::Json& doc, const handset::HandsetManager& handsets) {
  if (!doc.is_object()) return "unknown";
  auto ui = doc.find("UI");
  if (ui == doc.end() || !ui->is_object() || ui->empty()) return "unknown";
  const std::string& key = ui->items().begin().key();
  if (const auto* name = handset::find_in(handsets.handset_names_by_id, key)) return *name;
  return key;
}

Result<std::string> event_publish_topic(const bus::UiEvent& event, const MqttConnector& connector, size_t max_packet) {
  std::string topic = event_topic(connector.prefix, ui_event_name(event.doc(), *connector.handsets));
  if (auto st = check_publish_topic(topic); !st.ok()) {
    return Error("cannot publish to topic " + topic + ": " + st.error().message());
  }
  size_t size = publish_packet_size(topic.size(), event.text().size(), connector.qos != QoS::kAtMostOnce);
  if (size > max_packet) {
    return Error("outgoing packet of " + std::to_string(size) + " bytes exceeds the limit of " +
                 std::to_string(max_packet) + " bytes");
  }
  return topic;
}

}  // namespace pelmora::connectors::mqtt
