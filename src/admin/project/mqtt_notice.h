// The one MQTT notice published after a successful project upload: plain
// MQTT 3.1.1 over TCP to the configured broker, QoS 1, queued and given a
// short moment to go out; its failure never fails the upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pelmora::admin {

inline constexpr const char* kNoticeTopic = "UI/topic";

// Blocks for about the grace period; run it on a pool. Logs INFO when the
// publish was queued, WARN when it could not be.
void mqtt_notify_project_uploaded(const std::string& host, uint16_t port,
                                  std::chrono::milliseconds grace = std::chrono::milliseconds(100));

}  // namespace pelmora::admin
