/*
 * Turns a parsed JSON document into a RootConfig, and each element of its "connectors" array into
 * a ConnectorEntry. Both go through an ObjectReader: PELMORA_TRY_READ returns the reader's error
 * as soon as a key has the wrong type or range, and finish() is the reader's closing check once
 * every key has been asked for. Connector entries are read only after the outer object's finish()
 * has passed, and an entry's error is prefixed with its index.
 */
#include "config/root.h"

#include "common/try.h"

namespace pelmora::config {

// id and type go into optionals because they are required: they are checked only after finish(),
// so a reader error is reported before a missing field. Example: {"type":"mqtt"} gives "missing
// field `id` in connector entry".
Result<ConnectorEntry> connector_entry_from_json(const json::Json& v) {
  auto opened = json::ObjectReader::open(v, "connector entry");
  if (!opened.ok()) return std::move(opened).error();
  json::ObjectReader& r = opened.value();
  ConnectorEntry e;
  std::optional<std::string> id, type;
  PELMORA_TRY_READ(id, r.string("id"));
  PELMORA_TRY_READ(type, r.string("type"));
  // Unlike the other keys, null is refused here: "enabled": null is an error, while an absent key
  // leaves it unset, which counts as enabled.
  PELMORA_TRY_READ(e.enabled, r.boolean("enabled", json::ObjectReader::Null::kReject));
  // Options are kept as whatever JSON value is given, unchecked; their reading is left to the
  // connector type.
  if (const json::Json* o = r.raw("options")) e.options = *o;
  if (auto st = r.finish(); !st.ok()) return std::move(st).error();
  if (!id) return Error("missing field `id` in connector entry");
  if (!type) return Error("missing field `type` in connector entry");
  e.id = std::move(*id);
  e.type = std::move(*type);
  return e;
}

Result<RootConfig> RootConfig::from_json(const json::Json& v) {
  auto opened = json::ObjectReader::open(v, "config object");
  if (!opened.ok()) return std::move(opened).error();
  json::ObjectReader& r = opened.value();
  RootConfig c;
  PELMORA_TRY_READ(c.host, r.string("host"));
  // The limit of UINT16_MAX keeps the value within uint16_t, so 65535 is accepted and 65536 is
  // refused by the reader.
  PELMORA_TRY_READ(c.port, r.unsigned_int("port", UINT16_MAX));
  PELMORA_TRY_READ(c.static_dir, r.string("staticDir"));
  PELMORA_TRY_READ(c.assets_dir, r.string("assetsDir"));
  PELMORA_TRY_READ(c.ws_path, r.string("wsPath"));
  // wsPaths stays one unsplit string here; parse_ws_paths turns it into a list.
  PELMORA_TRY_READ(c.ws_paths, r.string("wsPaths"));
  PELMORA_TRY_READ(c.passcode, r.string("passcode"));
  PELMORA_TRY_READ(c.log_level, r.string("logLevel"));
  PELMORA_TRY_READ(c.ws_secure, r.boolean("wsSecure"));
  PELMORA_TRY_READ(c.ws_secure_require, r.boolean("wsSecureRequire"));
  PELMORA_TRY_READ(c.identity_document_path, r.string("identityDocumentPath"));
  PELMORA_TRY_READ(c.device_key_path, r.string("deviceKeyPath"));
  PELMORA_TRY_READ(c.enable_delta_batch, r.boolean("enableDeltaBatch"));
  PELMORA_TRY_READ(c.delta_batch_ms, r.unsigned_int("deltaBatchMs", UINT64_MAX));
  PELMORA_TRY_READ(c.bypass_delta_filter, r.boolean("bypassDeltaFilter"));
  PELMORA_TRY_READ(c.heartbeat_interval_ms, r.unsigned_int("heartbeatIntervalMs", UINT64_MAX));
  PELMORA_TRY_READ(c.status_broadcast_interval_ms, r.unsigned_int("statusBroadcastIntervalMs", UINT64_MAX));
  PELMORA_TRY_READ(c.brain_id, r.string("brainId"));
  PELMORA_TRY_READ(c.unauthorized_session_id, r.string("unauthorizedSessionId"));
  PELMORA_TRY_READ(c.authorized_session_id, r.string("authorizedSessionId"));
  PELMORA_TRY_READ(c.authorized_token, r.string("authorizedToken"));
  PELMORA_TRY_READ(c.embedded_mqtt_broker_password, r.string("embeddedMqttBrokerPassword"));
  PELMORA_TRY_READ(c.embedded_mqtt_broker_program, r.string("embeddedMqttBrokerProgram"));
  // Taken raw before finish() so the reader sees the key as read; its elements are checked only
  // after the rest of the object has passed.
  const json::Json* list = r.raw("connectors");
  if (auto st = r.finish(); !st.ok()) return std::move(st).error();
  if (list) {
    if (!list->is_array())
      return Error("invalid type: " + std::string(json::kind_name(*list)) +
                   ", expected an array of connector entries for key `connectors`");
    for (size_t i = 0; i < list->size(); ++i) {
      auto entry = connector_entry_from_json((*list)[i]);
      // Example: a missing id in the third element gives "connectors[2]: missing field `id` in
      // connector entry".
      if (!entry.ok()) return Error("connectors[" + std::to_string(i) + "]: " + entry.error().message());
      c.connectors.push_back(std::move(entry.value()));
    }
  }
  return c;
}

}  // namespace pelmora::config
