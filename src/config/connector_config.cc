/*
 * Turns the connector entries of the gateway configuration into typed, validated connector
 * settings. TcpOptions::from_json and MqttOptionsConf::from_json read an entry's options object,
 * starting from the struct defaults and overriding only the keys present. connector_from_entry
 * adds checks on the whole value and builds the ConnectorConfig variant. The list functions skip
 * disabled entries and stop at the first failure. load_connectors_from_config locates and reads
 * the configuration file again through load.h.
 */
#include "config/connector_config.h"

#include <chrono>
#include <limits>

#include "common/try.h"
#include "common/uuid.h"
#include "config/load.h"

namespace pelmora::config {

namespace {

// The monotonic clock's current reading in whole seconds.
int64_t monotonic_seconds() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

// now + ttl must fit the clock's signed 64-bit second count.
bool ttl_fits_clock(uint64_t ttl) {
  int64_t now = monotonic_seconds();
  // A negative reading is treated as zero, so room never exceeds INT64_MAX.
  if (now < 0) now = 0;
  // For example, with now = 1000, room is 9223372036854774807, and any ttl up to that passes.
  uint64_t room = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - static_cast<uint64_t>(now);
  return ttl <= room;
}

}  // namespace

Result<TcpOptions> TcpOptions::from_json(const json::Json& v) {
  auto opened = json::ObjectReader::open(v, "tcp connector options");
  if (!opened.ok()) return std::move(opened).error();
  json::ObjectReader& r = opened.value();
  TcpOptions o;
  PELMORA_TRY_READ(o.host, r.string("host"));
  PELMORA_TRY_READ(o.port, r.unsigned_int("port", UINT16_MAX));
  PELMORA_TRY_READ(o.session_ttl_sec, r.unsigned_int("sessionTtlSec", UINT64_MAX));
  PELMORA_TRY_READ(o.max_sessions, r.unsigned_int("maxSessions", UINT32_MAX));
  if (auto st = r.finish(); !st.ok()) return std::move(st).error();
  return o;
}

Result<MqttOptionsConf> MqttOptionsConf::from_json(const json::Json& v) {
  auto opened = json::ObjectReader::open(v, "mqtt connector options");
  if (!opened.ok()) return std::move(opened).error();
  json::ObjectReader& r = opened.value();
  MqttOptionsConf o;
  std::optional<std::string> client_id;
  // qos is read into a 64-bit local, defaulting to 1, so it can be clamped after reading.
  uint64_t qos = 1;
  PELMORA_TRY_READ(o.host, r.string("host"));
  PELMORA_TRY_READ(o.port, r.unsigned_int("port", UINT16_MAX));
  PELMORA_TRY_READ(o.prefix, r.string("prefix"));
  // client_id is kept optional so an absent key can be told apart from a present value.
  PELMORA_TRY_READ(client_id, r.string("clientId"));
  PELMORA_TRY_READ(qos, r.unsigned_int("qos", UINT8_MAX));
  PELMORA_TRY_READ(o.retain, r.boolean("retain"));
  PELMORA_TRY_READ(o.keep_alive_sec, r.unsigned_int("keepAliveSec", UINT64_MAX));
  PELMORA_TRY_READ(o.clean_session, r.boolean("cleanSession"));
  PELMORA_TRY_READ(o.username, r.string("username"));
  PELMORA_TRY_READ(o.password, r.string("password"));
  if (auto st = r.finish(); !st.ok()) return std::move(st).error();
  // Values up to the reader's bound of 255 are accepted; 5, for example, is stored as 2.
  o.qos = static_cast<uint8_t>(qos > 2 ? 2 : qos);
  if (client_id) {
    o.client_id = std::move(*client_id);
  } else {
    // A fresh identifier is made on every call, so two loads of the same file give different
    // client ids when clientId is absent.
    auto id = uuid::random_v4();
    if (!id.ok()) return std::move(id).error();
    o.client_id = "pelmora-" + *id;
  }
  return o;
}

Result<ConnectorConfig> connector_from_entry(ConnectorEntry entry) {
  if (entry.type == "mqtt") {
    auto opts = MqttOptionsConf::from_json(entry.options);
    if (!opts.ok()) return std::move(opts).error().context("invalid mqtt connector options for `" + entry.id + "`");
    MqttOptionsConf& o = opts.value();
    return ConnectorConfig(MqttConnectorConfig{
        .id = std::move(entry.id),
        .host = std::move(o.host),
        .port = o.port,
        .prefix = std::move(o.prefix),
        .client_id = std::move(o.client_id),
        .qos = o.qos,
        .retain = o.retain,
        .keep_alive_sec = o.keep_alive_sec,
        .clean_session = o.clean_session,
        .username = std::move(o.username),
        .password = std::move(o.password),
    });
  }
  if (entry.type == "tcp") {
    auto opts = TcpOptions::from_json(entry.options);
    if (!opts.ok()) return std::move(opts).error().context("invalid tcp connector options for `" + entry.id + "`");
    TcpOptions& o = opts.value();
    // from_json accepts any 64-bit ttl; only this step ties it to the monotonic clock's range.
    if (!ttl_fits_clock(o.session_ttl_sec))
      return Error("tcp connector `" + entry.id + "` sessionTtlSec `" + std::to_string(o.session_ttl_sec) +
                   "` is too large for this platform");
    // from_json accepts 0, so the lower bound is enforced here.
    if (o.max_sessions == 0)
      return Error("tcp connector `" + entry.id + "` maxSessions `0` must be at least 1");
    return ConnectorConfig(TcpConnectorConfig{
        .id = std::move(entry.id),
        .host = std::move(o.host),
        .port = o.port,
        .session_ttl_sec = o.session_ttl_sec,
        .max_sessions = o.max_sessions,
    });
  }
  // Types are compared exactly, so "MQTT" or "Tcp" ends up here.
  return Error("unsupported connector type `" + entry.type + "` for connector `" + entry.id + "`");
}

Result<std::vector<ConnectorConfig>> try_load_connectors_from_config(std::vector<ConnectorEntry> entries) {
  std::vector<ConnectorConfig> out;
  for (auto& e : entries) {
    // Disabled entries are not validated at all, so they may hold options that would fail.
    if (!e.is_enabled()) continue;
    auto c = connector_from_entry(std::move(e));
    if (!c.ok()) return std::move(c).error();
    out.push_back(std::move(c.value()));
  }
  return out;
}

Result<std::vector<ConnectorConfig>> load_connectors_from_config() {
  auto resolved = resolve_runtime_config_path(std::nullopt);
  if (!resolved.ok()) return std::move(resolved).error();
  auto root = load_root_config_from_resolved(resolved.value());
  if (!root.ok()) return std::move(root).error();
  // A missing configuration file means no connectors, not an error.
  if (!root.value()) return std::vector<ConnectorConfig>{};
  return try_load_connectors_from_config(std::move(root.value()->connectors));
}

Status validate_connector_entries(const std::vector<ConnectorEntry>& entries) {
  for (const auto& e : entries) {
    if (!e.is_enabled()) continue;
    // The entry is copied because connector_from_entry takes it by value. The MQTT path can call
    // random_v4, so validation can also fail with a system error.
    auto c = connector_from_entry(e);
    if (!c.ok()) return std::move(c).error();
  }
  return Status::success();
}

Result<RootConfig> validate_root_config_value(const json::Json& v) {
  auto root = RootConfig::from_json(v);
  // Parse errors get context; connector errors are returned unchanged.
  if (!root.ok()) return std::move(root).error().context("parse root config");
  if (auto st = validate_connector_entries(root.value().connectors); !st.ok()) return std::move(st).error();
  return root;
}

}  // namespace pelmora::config
