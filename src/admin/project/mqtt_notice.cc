#include "admin/project/mqtt_notice.h"

#include <mosquitto.h>

#include <mutex>
#include <string_view>

#include "admin/log_target.h"
#include "common/json.h"
#include "common/uuid.h"
#include "logging/log.h"

namespace pelmora::admin {

namespace {

void warn(const std::string& why) {
  PLOG_WARN(kCompletionTarget, "Failed to send MQTT notification: " + why);
}

}  // namespace

void mqtt_notify_project_uploaded(const std::string& host, uint16_t port, std::chrono::milliseconds grace) {
  static std::once_flag init_once;
  std::call_once(init_once, [] { mosquitto_lib_init(); });

  auto id = uuid::random_v4();
  if (!id.ok()) {
    warn(id.error().message());
    return;
  }
  std::string client_id = "pelmora-admin-" + *id;
  mosquitto* mosq = mosquitto_new(client_id.c_str(), true, nullptr);
  if (!mosq) {
    warn("could not create MQTT client");
    return;
  }
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Bounded like a request queue of 10: nothing else is ever queued here.
  mosquitto_max_inflight_messages_set(mosq, 10);

  auto deadline = std::chrono::steady_clock::now() + grace;
  // A non-blocking connect; the loop below completes it.
  int rc = mosquitto_connect_async(mosq, host.c_str(), port, 5);
  if (rc != MOSQ_ERR_SUCCESS) {
    warn(mosquitto_strerror(rc));
    mosquitto_destroy(mosq);
    return;
  }
  std::string payload = json::dump(json::Json{{"Status", "publish success"}, {"TypeMessage", "status project"}});
  rc = mosquitto_publish(mosq, nullptr, kNoticeTopic, static_cast<int>(payload.size()), payload.data(), 1, false);
  // Before the broker's CONNACK a QoS 1 publish is queued and reported as
  // "not connected"; it goes out once the connection is up.
  if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) {
    PLOG_INFO(kCompletionTarget, "MQTT notification sent: project uploaded");
  } else {
    warn(mosquitto_strerror(rc));
    mosquitto_destroy(mosq);
    return;
  }
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int timeout = static_cast<int>(std::max<long long>(1, std::min<long long>(left.count(), 10)));
    if (mosquitto_loop(mosq, timeout, 1) != MOSQ_ERR_SUCCESS) break;
  }
  mosquitto_disconnect(mosq);
  mosquitto_loop(mosq, 1, 1);
  mosquitto_destroy(mosq);
}

}  // namespace pelmora::admin
