// The publish worker of one broker connection: every ui.event document of
// the event bus, from its first step on, is published unchanged to the
// event topic of its handset until the stop signal comes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "bus/event_bus.h"
#include "bus/signal.h"
#include "common/json.h"
#include "connectors/mqtt/client.h"
#include "connectors/mqtt/worker.h"
#include "handset/handset_manager.h"

namespace pelmora::connectors::mqtt {

// The first key of "UI" in byte order, as a handset name when it is a
// handset id; "unknown" without a non-empty "UI" object.
std::string ui_event_name(const json::Json& doc, const handset::HandsetManager& handsets);

// Ends on the stop signal (set, or its sender dropped) or when the
// broadcast closes; no failure ends it.
WorkerHandle spawn_publish_task(boost::asio::any_io_executor executor, MqttClient client, std::string prefix, QoS qos,
                                bool retain, std::shared_ptr<bus::EventBus> event_bus,
                                std::shared_ptr<const handset::HandsetManager> handsets, bus::SignalReceiver stop);

}  // namespace pelmora::connectors::mqtt
