// ui.event documents as publishes: each goes unchanged to the event topic of
// its handset, named from the document's "UI", once the topic and the packet
// pass the checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "bus/ui_event.h"
#include "common/error.h"
#include "common/json.h"
#include "connectors/mqtt/connector.h"
#include "handset/handset_manager.h"

namespace pelmora::connectors::mqtt {

// The first key of "UI" in byte order, as a handset name when it is a
// handset id; "unknown" without a non-empty "UI" object.
std::string ui_event_name(const json::Json& doc, const handset::HandsetManager& handsets);

// The topic to publish `event` to, or why it cannot be published: a topic
// the check refuses, or a packet above `max_packet` bytes.
Result<std::string> event_publish_topic(const bus::UiEvent& event, const MqttConnector& connector, size_t max_packet);

}  // namespace pelmora::connectors::mqtt
