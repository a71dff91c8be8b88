/*
 * Wraps one libmosquitto client so that its callbacks land in member state. The object's address
 * is passed to mosquitto_new as user data, and each static callback casts it back to record
 * acceptance, the first failure, received publishes or acknowledged message ids. open() must come
 * before connect(), and connect() before socket() and the loop steps. The loop steps pass their
 * return codes through check(), which keeps only the first failure; rc_text() turns library codes
 * into messages.
 */
#include "connectors/mqtt/client.h"

#include <mosquitto.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace pelmora::connectors::mqtt {

namespace {

// For MOSQ_ERR_ERRNO the library code alone does not say which system error occurred, so the errno
// captured by the caller supplies the text.
std::string rc_text(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return Error::from_errno(saved_errno).message();
  // This library version has no text of its own for it.
  if (rc == MOSQ_ERR_KEEPALIVE) return "keep-alive timed out: no answer from the broker";
  return mosquitto_strerror(rc);
}

}  // namespace

void MqttClient::Deleter::operator()(struct mosquitto* m) const { mosquitto_destroy(m); }

MqttClient::MqttClient() {
  // The library is initialised once per process however many clients are built; call_once also
  // makes a concurrent first construction wait for it.
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

MqttClient::~MqttClient() = default;

Status MqttClient::open(const MqttClientOptions& options) {
  // Calling open() again replaces the handle, and the Deleter destroys the earlier one.
  handle_.reset(mosquitto_new(options.client_id.c_str(), options.clean_session, this));
  if (!handle_) return Error("create mqtt client: " + Error::from_errno(errno).message());
  struct mosquitto* m = handle_.get();
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, options.max_inflight);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  if (options.username) {
    // A username without a password sets an empty password string.
    const std::string password = options.password.value_or(std::string());
    int rc = mosquitto_username_pw_set(m, options.username->c_str(), password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return Error("set mqtt credentials: " + rc_text(rc, errno));
  }
  mosquitto_connect_callback_set(m, on_connect);
  mosquitto_disconnect_callback_set(m, on_disconnect);
  mosquitto_publish_callback_set(m, on_publish);
  mosquitto_message_callback_set(m, on_message);
  return Status::success();
}

Status MqttClient::connect(const std::vector<std::string>& addresses, const MqttClientOptions& options) {
  // Starts as the "no address" error so that an empty address list returns it; each refused
  // address replaces it, so with two refused addresses the second one's error is reported.
  Error last("no address for mqtt broker " + options.host);
  for (const auto& address : addresses) {
    int rc = mosquitto_connect_async(handle_.get(), address.c_str(), options.port, options.keep_alive_sec);
    if (rc == MOSQ_ERR_SUCCESS) return Status::success();
    last = Error("connect to mqtt broker " + options.host + ":" + std::to_string(options.port) + ": " +
                 rc_text(rc, errno));
  }
  return last;
}

int MqttClient::socket() const { return mosquitto_socket(handle_.get()); }

void MqttClient::check(int rc) {
  // errno is saved before anything else runs, since building the message could change it.
  int saved = errno;
  if (rc != MOSQ_ERR_SUCCESS) fail(Error("mqtt client: " + rc_text(rc, saved)));
}

// The callbacks these steps trigger are what fill received_, in_flight_, connected_ and failure_.
void MqttClient::read() { check(mosquitto_loop_read(handle_.get(), 1)); }
void MqttClient::write() { check(mosquitto_loop_write(handle_.get(), 1)); }
void MqttClient::misc() { check(mosquitto_loop_misc(handle_.get())); }
bool MqttClient::want_write() const { return mosquitto_want_write(handle_.get()); }

Status MqttClient::subscribe(const std::string& filter, int qos) {
  int rc = mosquitto_subscribe(handle_.get(), nullptr, filter.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) return Error("mqtt subscribe to " + filter + " failed: " + rc_text(rc, errno));
  return Status::success();
}

Status MqttClient::publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
  int mid = 0;
  int rc = mosquitto_publish(handle_.get(), &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                             qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) return Error(rc_text(rc, errno));
  // QoS 0 has no acknowledgement, so only QoS 1 and 2 ids are tracked; on_publish erases them, and
  // erasing an id that was never tracked changes nothing.
  if (qos > 0) in_flight_.insert(mid);
  return Status::success();
}

void MqttClient::fail(Error e) {
  // Only the first failure is kept, so a disconnect after a refused connection does not hide the
  // refusal.
  if (!failure_) failure_ = std::move(e);
}

void MqttClient::on_connect(struct mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  if (rc == 0) {
    c->connected_ = true;
  } else {
    // A nonzero rc here is the broker's CONNACK code, named by mosquitto_connack_string.
    c->fail(Error(std::string("mqtt connection refused: ") + mosquitto_connack_string(rc)));
  }
}

void MqttClient::on_disconnect(struct mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  c->connected_ = false;
  // Any disconnect, rc 0 included, is recorded as a failure, since the connection is over either
  // way.
  c->fail(Error("mqtt connection closed: " + rc_text(rc, errno)));
}

void MqttClient::on_publish(struct mosquitto*, void* self, int mid) {
  static_cast<MqttClient*>(self)->in_flight_.erase(mid);
}

void MqttClient::on_message(struct mosquitto*, void* self, const struct mosquitto_message* m) {
  Received in;
  if (m->topic) in.topic = m->topic;
  // The message belongs to the library, so topic and payload are copied into owned strings; an
  // empty payload stays empty.
  if (m->payload && m->payloadlen > 0) in.payload.assign(static_cast<const char*>(m->payload), m->payloadlen);
  in.qos = m->qos;
  static_cast<MqttClient*>(self)->received_.push_back(std::move(in));
}

}  // namespace pelmora::connectors::mqtt
