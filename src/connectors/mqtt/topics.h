// Topic texts of the connector: the two command topics it subscribes to,
// the handset name inside a per-handset command topic, the event topic of
// a handset, and the checks a topic and packet must pass before publishing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pelmora::connectors::mqtt {

// "{prefix}/cmd".
std::string general_command_topic(std::string_view prefix);
// "{prefix}/ui/+/cmd".
std::string handset_command_filter(std::string_view prefix);
// "{prefix}/ui/{name}/event", both inserted as they are.
std::string event_topic(std::string_view prefix, std::string_view name);

// The name between the first "{prefix}/ui/" and the next "/", when the rest
// from that "/" begins with "/cmd"; the name may be empty.
std::optional<std::string> extract_ui_name_from_topic(std::string_view topic, std::string_view prefix);

// Size on the wire of a PUBLISH packet with this topic and payload.
size_t publish_packet_size(size_t topic_size, size_t payload_size, bool with_packet_id);

// A topic that can be published as it is: non-empty, valid UTF-8, no NUL
// (the client library would cut the topic there), no "+" or "#".
Status check_publish_topic(std::string_view topic);

}  // namespace pelmora::connectors::mqtt
