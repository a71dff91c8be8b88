/*
 * Builds the connector's topic texts and does the byte-level checks on publishes. It makes the
 * command topic and filter, extracts the handset name from a per-handset command topic, makes the
 * event topic, computes a PUBLISH packet's wire size, and checks that a topic can be published.
 */
#include "connectors/mqtt/topics.h"

#include "common/text.h"

namespace pelmora::connectors::mqtt {

std::string general_command_topic(std::string_view prefix) { return std::string(prefix) + "/cmd"; }

std::string handset_command_filter(std::string_view prefix) { return std::string(prefix) + "/ui/+/cmd"; }

std::string event_topic(std::string_view prefix, std::string_view name) {
  std::string t;
  // 10 is the length of "/ui/" plus "/event".
  t.reserve(prefix.size() + name.size() + 10);
  t.append(prefix).append("/ui/").append(name).append("/event");
  return t;
}

std::optional<std::string> extract_ui_name_from_topic(std::string_view topic, std::string_view prefix) {
  std::string marker = std::string(prefix) + "/ui/";
  // The marker is searched anywhere in the topic, not only at its start. "p/ui/kitchen/cmd" with
  // prefix "p" yields "kitchen", and "p/ui//cmd" yields "".
  size_t at = topic.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = topic.substr(at + marker.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Only four characters are compared, so "p/ui/a/cmdx" and "p/ui/a/cmd/x" also yield "a".
  if (rest.substr(slash).substr(0, 4) != "/cmd") return std::nullopt;
  return std::string(rest.substr(0, slash));
}

size_t publish_packet_size(size_t topic_size, size_t payload_size, bool with_packet_id) {
  // The remaining length covers the 2-byte topic length, the topic, an optional 2-byte packet id,
  // and the payload.
  size_t remaining = 2 + topic_size + (with_packet_id ? 2 : 0) + payload_size;
  // The variable-length field takes 7 bits per byte. Remaining 200 needs 2 bytes, so the total is
  // 1 + 2 + 200 = 203.
  size_t length_bytes = remaining < 128 ? 1 : remaining < 16384 ? 2 : remaining < 2097152 ? 3 : 4;
  return 1 + length_bytes + remaining;
}

// Checks run in order and the first failure is returned; NUL is tested before UTF-8 validity.
Status check_publish_topic(std::string_view topic) {
  if (topic.empty()) return Error("empty topic");
  if (topic.size() > 65535) return Error("topic longer than 65535 bytes");
  if (topic.find('\0') != std::string_view::npos) return Error("topic contains a NUL character");
  if (!text::is_valid_utf8(topic)) return Error("topic is not valid UTF-8");
  if (topic.find_first_of("+#") != std::string_view::npos) return Error("topic contains a wildcard character");
  return Status::success();
}

}  // namespace pelmora::connectors::mqtt
