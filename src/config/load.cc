/*
 * Builds the effective AppConfig and reads the gateway configuration file. The path comes from an
 * explicit argument, PELMORA_CONFIG_FILE, or the first existing candidate. The text is read as
 * UTF-8, parsed as JSON that rejects duplicate keys, turned into a RootConfig, and its enabled
 * connectors are validated. load_from_path applies .env, defaults, file and environment in that
 * order, so an environment variable wins over a file value. The .env file only fills variables
 * that are not already set.
 */
#include "config/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/file.h"
#include "common/file_info.h"
#include "common/json.h"
#include "common/text.h"
#include "config/connector_config.h"
#include "config/dotenv.h"

namespace pelmora::config {

Result<ResolvedConfigPath> resolve_explicit_runtime_config_path(const std::string& path) {
  // Only existence is checked here; an unreadable file fails later, in read_config_text.
  if (!file::has_metadata(path)) return Error("config file " + path + " does not exist");
  return ResolvedConfigPath{path, true};
}

ResolvedConfigPath resolve_from_candidates(std::span<const std::string_view> candidates) {
  for (auto c : candidates) {
    std::string p(c);
    if (file::has_metadata(p)) return {p, true};
  }
  // When no candidate exists, the first one is returned with exists false. An empty list gives an
  // empty path.
  return {candidates.empty() ? std::string() : std::string(candidates.front()), false};
}

Result<ResolvedConfigPath> resolve_runtime_config_path(const std::optional<std::string>& explicit_path) {
  if (explicit_path) return resolve_explicit_runtime_config_path(*explicit_path);
  // An explicit path and the variable must both name an existing file; only the candidate list may
  // find none.
  if (const char* env = std::getenv("PELMORA_CONFIG_FILE")) return resolve_explicit_runtime_config_path(env);
  return resolve_from_candidates(kConfigCandidates);
}

Result<std::string> read_config_text(const std::string& path) {
  auto text = file::read_all(path, file::kSettingsLimit, {.utf8 = true});
  if (!text.ok()) return std::move(text).error().context("read config file " + path);
  return text;
}

Result<std::optional<RootConfig>> load_root_config_from_resolved(const ResolvedConfigPath& resolved) {
  // A missing default file is not an error; the result is an empty optional.
  if (!resolved.exists) return std::optional<RootConfig>();
  auto text = read_config_text(resolved.path);
  if (!text.ok()) return std::move(text).error();
  auto root = parse_root_config_text(text.value(), resolved.path);
  if (!root.ok()) return std::move(root).error();
  return std::optional<RootConfig>(std::move(root.value()));
}

Result<RootConfig> parse_root_config_text(std::string_view text, const std::string& path) {
  auto doc = json::parse(text, {.reject_duplicate_keys = true});
  if (!doc.ok()) return std::move(doc).error().context("parse config file " + path);
  auto root = RootConfig::from_json(doc.value());
  if (!root.ok()) return std::move(root).error().context("parse config file " + path);
  // This repeats validate_connector_entries, but each error gets the file as context.
  for (const auto& e : root.value().connectors) {
    if (!e.is_enabled()) continue;
    auto c = connector_from_entry(e);
    if (!c.ok()) return std::move(c).error().context("validate config file " + path);
  }
  return root;
}

std::vector<std::string> parse_ws_paths(std::string_view text_in, std::optional<std::vector<std::string>> fallback) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t comma = text_in.find(',', start);
    std::string_view piece = text_in.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Pieces come from valid UTF-8 text split at an ASCII byte, so they stay valid.
    std::string_view trimmed = text::is_valid_utf8(piece) ? text::trim_unicode(piece) : piece;
    if (!trimmed.empty()) pieces.emplace_back(trimmed);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A list with no pieces, such as " , ,", keeps the previous paths. "/b, /a,/b" becomes "/a" and
  // "/b".
  if (pieces.empty() && fallback) return std::move(*fallback);
  // Sorting and deduplicating means the configured order is not kept.
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  return pieces;
}

void apply_root_config(AppConfig& cfg, RootConfig&& root) {
  if (root.host) cfg.host = std::move(*root.host);
  if (root.port) cfg.port = *root.port;
  if (root.static_dir) cfg.static_dir = std::move(*root.static_dir);
  if (root.assets_dir) cfg.assets_dir = std::move(*root.assets_dir);
  if (root.ws_path) cfg.ws_paths = parse_ws_paths(*root.ws_path, std::move(cfg.ws_paths));
  // ws_paths is applied after ws_path. When both are set, ws_paths wins, unless it has no pieces;
  // then the ws_path result stays.
  if (root.ws_paths) cfg.ws_paths = parse_ws_paths(*root.ws_paths, std::move(cfg.ws_paths));
  if (root.passcode) cfg.passcode = std::move(*root.passcode);
  if (root.log_level) cfg.log_level = text::ascii_lower(*root.log_level);
  if (root.ws_secure) cfg.ws_secure_enabled = *root.ws_secure;
  if (root.ws_secure_require) cfg.ws_secure_require = *root.ws_secure_require;
  if (root.identity_document_path) cfg.identity_document_path = std::move(*root.identity_document_path);
  if (root.device_key_path) cfg.device_key_path = std::move(*root.device_key_path);
  if (root.enable_delta_batch) cfg.enable_delta_batch = *root.enable_delta_batch;
  if (root.delta_batch_ms) cfg.delta_batch_ms = *root.delta_batch_ms;
  if (root.bypass_delta_filter) cfg.bypass_delta_filter = *root.bypass_delta_filter;
  if (root.heartbeat_interval_ms) cfg.heartbeat_interval_ms = *root.heartbeat_interval_ms;
  if (root.status_broadcast_interval_ms) cfg.status_interval_ms = *root.status_broadcast_interval_ms;
  if (root.brain_id) cfg.brain_id = std::move(*root.brain_id);
  if (root.unauthorized_session_id) cfg.unauthorized_session_id = std::move(*root.unauthorized_session_id);
  if (root.authorized_session_id) cfg.authorized_session_id = std::move(*root.authorized_session_id);
  if (root.authorized_token) cfg.authorized_token = std::move(*root.authorized_token);
  if (root.embedded_mqtt_broker_password) cfg.embedded_mqtt_broker_password = std::move(*root.embedded_mqtt_broker_password);
  if (root.embedded_mqtt_broker_program) cfg.embedded_mqtt_broker_program = std::move(*root.embedded_mqtt_broker_program);
  // Brain settings may have changed above, so the canned answers are rebuilt.
  cfg.rebuild_brain_data();
}

namespace {

// The trimmed value of a set, valid-UTF-8, non-blank variable.
std::optional<std::string> env_value(const char* var) {
  const char* raw = std::getenv(var);
  if (!raw) return std::nullopt;
  std::string_view v(raw);
  if (!text::is_valid_utf8(v)) return std::nullopt;
  v = text::trim_unicode(v);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace

void apply_bool_env(bool& field, const char* var) {
  auto v = env_value(var);
  if (!v) return;
  std::string l = text::ascii_lower(*v);
  // Words that are not recognised, such as "enable", leave the field as it was.
  if (l == "1" || l == "true" || l == "yes" || l == "on") field = true;
  else if (l == "0" || l == "false" || l == "no" || l == "off") field = false;
}

void apply_u64_env(uint64_t& field, const char* var) {
  auto v = env_value(var);
  if (!v) return;
  std::string_view digits = *v;
  // A leading '+' is allowed and '-' is not: "+30" gives 30, while "-1" or "30ms" leave the field
  // as it was.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (auto n = text::parse_decimal(digits)) field = *n;
}

void apply_string_env(std::string& field, const char* var, bool lower_case) {
  auto v = env_value(var);
  if (!v) return;
  field = lower_case ? text::ascii_lower(*v) : std::move(*v);
}

// Port, passcode, the static and assets directories and the WebSocket paths have no variable here;
// they come only from defaults or the file.
void apply_env_overrides(AppConfig& cfg) {
  apply_bool_env(cfg.ws_secure_enabled, "PELMORA_WS_SECURE");
  apply_bool_env(cfg.ws_secure_require, "PELMORA_WS_SECURE_REQUIRE");
  apply_string_env(cfg.host, "PELMORA_HOST", false);
  apply_string_env(cfg.log_level, "PELMORA_LOG_LEVEL", true);
  apply_bool_env(cfg.enable_delta_batch, "PELMORA_ENABLE_DELTA_BATCH");
  apply_u64_env(cfg.delta_batch_ms, "PELMORA_DELTA_BATCH_MS");
  apply_bool_env(cfg.bypass_delta_filter, "PELMORA_BYPASS_DELTA_FILTER");
  apply_u64_env(cfg.heartbeat_interval_ms, "PELMORA_HEARTBEAT_INTERVAL_MS");
  apply_u64_env(cfg.status_interval_ms, "PELMORA_STATUS_INTERVAL_MS");
  apply_string_env(cfg.identity_document_path, "PELMORA_IDENTITY_DOCUMENT_PATH", false);
  apply_string_env(cfg.device_key_path, "PELMORA_DEVICE_KEY_PATH", false);
  apply_string_env(cfg.brain_id, "PELMORA_BRAIN_ID", false);
  apply_string_env(cfg.unauthorized_session_id, "PELMORA_UNAUTHORIZED_SESSION_ID", false);
  apply_string_env(cfg.authorized_session_id, "PELMORA_AUTHORIZED_SESSION_ID", false);
  apply_string_env(cfg.authorized_token, "PELMORA_AUTHORIZED_TOKEN", false);
  apply_string_env(cfg.embedded_mqtt_broker_password, "PELMORA_EMBEDDED_MQTT_BROKER_PASSWORD", false);
  apply_string_env(cfg.embedded_mqtt_broker_program, "PELMORA_EMBEDDED_MQTT_BROKER_PROGRAM", false);
  // The brain settings may have come from the environment, so the canned answers are rebuilt.
  cfg.rebuild_brain_data();
}

Result<AppConfig> load_from_path(const std::optional<std::string>& explicit_path) {
  // .env is loaded first, so its variables are seen by the PELMORA_CONFIG_FILE lookup and by the
  // overrides below.
  load_dotenv();
  AppConfig cfg = AppConfig::defaults();
  auto resolved = resolve_runtime_config_path(explicit_path);
  if (!resolved.ok()) return std::move(resolved).error();
  auto root = load_root_config_from_resolved(resolved.value());
  if (!root.ok()) return std::move(root).error();
  if (root.value()) apply_root_config(cfg, std::move(*root.value()));
  // The environment is applied after the file so that it takes precedence.
  apply_env_overrides(cfg);
  return cfg;
}

}  // namespace pelmora::config
