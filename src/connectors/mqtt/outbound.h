// ui.event documents as publishes: each goes unchanged to the event topic of
// its handset's name, once the topic and the packet pass the checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "connectors/mqtt/connector.h"
#include "core/ui_event.h"

namespace pelmora::connectors::mqtt {

// The topic to publish `event` to, or why it cannot be published: a topic
// the check refuses, or a packet above `max_packet` bytes.
Result<std::string> event_publish_topic(const core::UiEvent& event, const MqttConnector& connector, size_t max_packet);

}  // namespace pelmora::connectors::mqtt
